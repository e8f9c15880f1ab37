#include "packer/model_encoder.h"

// Every tree the model builds fits in 24 bits of code: with the sibling property a leaf at
// depth d needs a root weight of at least Fibonacci(d + 2), and the root never exceeds 0x8000
// (Fibonacci(24) = 46368), so d <= 22.
static_assert(MaxFreq < 46368, "codes must fit BitWriter::Put");
