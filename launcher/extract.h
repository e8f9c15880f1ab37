// Payload extraction: one resource of the running program, byte for byte, into a file.
//
// Takes the resource type and name (strings, matched without regard to letter case) and the
// full path of the file. The resource is found and loaded before the file is touched, so a
// missing one (EResNotFound) leaves an existing file as it was. The resource goes in one write (in
// pieces when its progress is reported), straight from the loaded image (none for an empty
// resource), into a new file under a fresh name in the same folder, which then replaces whatever
// stands at the path: never opened, truncated or written through, so a link planted there is
// replaced, not followed (see fresh_file.h). When the fresh file cannot be made or moved
// (EFCreateError naming the path; no folder is made) or the write fails (EWriteError), the fresh
// file is deleted and what stood at the path is left as it was. Returns true: every failure is an
// exception.
#pragma once

#include "launcher/fresh_file.h"
#include "launcher/run_progress.h"
#include "platform/resource_stream.h"
#include "platform/strings.h"

bool ExtractResourceToFile(AnsiString resource_type, AnsiString resource_name,
                           AnsiString file_path);

// The same for a resource found already (the launch sequence finds each payload row once and
// writes it from the bytes it checked): into `file`, then moved onto its final name. The file
// stays held until its owner closes or destroys it. With `progress`, written in pieces of
// kProgressPiece, each reported to it once written.
bool ExtractResourceToFile(const ResourceBytes& resource, FreshFile& file,
                           RunProgress* progress = nullptr);
