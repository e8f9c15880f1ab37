/*
 * Copies a resource of the running program into a FreshFile and moves it onto its final name; the
 * string overload loads the resource first, then delegates.
 */
#include "launcher/extract.h"

#include "platform/main_instance.h"

bool ExtractResourceToFile(AnsiString resource_type, AnsiString resource_name,
                           AnsiString file_path) {
  TResourceStream resource(MainInstance(), resource_name, resource_type.c_str());
  FreshFile file(file_path);  // deleted again at the end of the call unless it was moved
  return ExtractResourceToFile(resource.Bytes(), file);
}

bool ExtractResourceToFile(const ResourceBytes& resource, FreshFile& file, RunProgress* progress) {
  // Without progress, the piece size is the whole resource, so the data goes in one write.
  InPieces(resource.memory, resource.size, progress ? kProgressPiece : resource.size,
           [&](const std::uint8_t* piece, std::uint32_t size) {
             file.WriteBuffer(piece, size);
             if (progress) progress->Advance(size);
           });
  file.MoveToFinalName();
  return true;
}
