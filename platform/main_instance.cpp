/*
 * GetModuleHandleA adds no reference, so the handle is never closed.
 */
#include "platform/main_instance.h"

HINSTANCE MainInstance() {
  return GetModuleHandleA(nullptr);
}
