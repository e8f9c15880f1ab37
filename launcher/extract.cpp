#include "launcher/extract.h"

#include "launcher/fresh_file.h"
#include "platform/resource_stream.h"
#include "platform/startup.h"

bool ExtractResourceToFile(AnsiString resource_type, AnsiString resource_name,
                           AnsiString file_path) {
  TResourceStream resource(MainInstance(), resource_name, resource_type.c_str());
  FreshFile file(file_path);  // deleted again at the end of the call unless it was moved
  if (resource.Size() != 0) file.WriteBuffer(resource.Memory(), resource.Size());
  file.MoveToFinalName();
  return true;
}
