#include "platform/main_instance.h"

HINSTANCE MainInstance() {
  static const HINSTANCE instance = GetModuleHandleA(nullptr);
  return instance;
}
