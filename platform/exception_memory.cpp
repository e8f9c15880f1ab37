// Linked into the setup program only (as quiet_terminate.cpp), for i686 with GCC's C++ library.
//
// The memory of a thrown exception. The C++ library takes it from malloc and, when malloc fails,
// from an emergency pool of its own, with the pool's allocator, its lock and its start-up code:
// about 2.5 KiB of the program. The program throws one exception at a time (the error box and the
// clean-ups), a few dozen bytes each, and a program that cannot get them cannot show the box
// either; so here they come from calloc alone, and terminate when there is none.
//
// The runtime's record lies before the thrown object: __cxa_refcounted_exception, 96 bytes on
// i686 (its unwind header is aligned to 16), zeroed before use; a dependent exception
// (std::rethrow_exception) is a record of 80 bytes alone. These sizes are the library's ABI on
// this target, the same that its own __cxa_allocate_exception adds and takes away.
#include <cxxabi.h>

#include <cstdlib>
#include <exception>

#if !defined(__i386__) || !defined(__GLIBCXX__)
#error "the exception records' sizes below are those of GCC's C++ library on i686"
#endif

namespace {
constexpr std::size_t kRecord = 96;
constexpr std::size_t kDependentRecord = 80;

void* Zeroed(std::size_t size) {
  void* block = std::calloc(1, size);
  if (!block) std::terminate();
  return block;
}
}  // namespace

namespace __cxxabiv1 {

extern "C" void* __cxa_allocate_exception(std::size_t thrown_size) noexcept {
  return static_cast<char*>(Zeroed(kRecord + thrown_size)) + kRecord;
}
extern "C" void __cxa_free_exception(void* thrown) noexcept {
  std::free(static_cast<char*>(thrown) - kRecord);
}
extern "C" __cxa_dependent_exception* __cxa_allocate_dependent_exception() noexcept {
  return static_cast<__cxa_dependent_exception*>(Zeroed(kDependentRecord));
}
extern "C" void __cxa_free_dependent_exception(__cxa_dependent_exception* record) noexcept {
  std::free(record);
}

}  // namespace __cxxabiv1
