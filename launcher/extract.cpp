#include "launcher/extract.h"

#include "platform/main_instance.h"

bool ExtractResourceToFile(AnsiString resource_type, AnsiString resource_name,
                           AnsiString file_path) {
  TResourceStream resource(MainInstance(), resource_name, resource_type.c_str());
  FreshFile file(file_path);  // deleted again at the end of the call unless it was moved
  return ExtractResourceToFile(resource.Bytes(), file);
}

bool ExtractResourceToFile(const ResourceBytes& resource, FreshFile& file, RunProgress* progress) {
  const std::uint8_t* next = resource.memory;
  std::uint32_t most = progress ? kProgressPiece : resource.size;
  for (std::uint32_t left = resource.size; left != 0;) {
    std::uint32_t piece = left < most ? left : most;
    file.WriteBuffer(next, piece);
    next += piece;
    left -= piece;
    if (progress) progress->Advance(piece);
  }
  file.MoveToFinalName();
  return true;
}
