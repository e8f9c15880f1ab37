// mksetup's verbs on a built setup, after innoextract's habits: --list shows what a setup carries,
// --test checks it, --extract writes its files into a folder; none of them runs the setup.
//
// Each prints its findings on stdout (nothing with `silent`, --list excepted) and every problem
// as one line on stderr, "mksetup: SETUP: ...". On a terminal, and unless quiet, the reading of
// the rows shows its progress on stderr (tool_support/progress.h). Exit status: 0 when everything
// checked out, 1 otherwise, 3 (tool_main.h's EIoError) when a file cannot be read or written
// (for --extract also: its folder is a file, or holds files at the names it would write). A
// file that is not a setup of ours is refused with one line, "not a Brannock setup: ..."; one of
// ours cut short or extended, or holding a row or the record twice, with "damaged Brannock setup:
// ...".
//
// None holds the setup in memory: it is read at positions, a chunk (1 MiB) at a time, so a setup
// at mksetup's size limit is read in a few MiB, in mksetup.exe's 32-bit address space too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Without `digests` nothing is hashed: sizes come from the resource table, digests from the
// integrity record. What that shows to be wrong (a record that cannot be read, a missing row, a
// size that is not the recorded one) is named as --test names it, and the status is 1.
// With `tsv`, for scripts: one line per item, tab-separated fields, the first naming the item
// (a tab, a line break or a backslash in a field as \t, \n, \\):
//   setup    PATH  SIZE
//   row      N  RESOURCE  FILE  SIZE  SHA-256  recorded|computed|differs|none|missing (rows 1-7)
//   expands  6  Brannock.exe  SIZE  SHA-256  recorded|computed|differs|none|the decoder's problem
//   version  KEY  VALUE                                                (each version text)
//   icon     yes|none
//   signature  yes|none
//   record   yes|none|cannot be read
// A field that is not known is "-"; "differs": computed, and not what the integrity record says.
struct ListOptions {
  bool digests = false;
  bool tsv = false;
  bool quiet = false;  // no progress on the terminal
};
int ListSetup(const std::filesystem::path& setup, const ListOptions& options);
// Reads every row once, hashing it and expanding the second stage in the same pass. A setup
// without an integrity record cannot be vouched for: "no integrity record: its rows cannot be
// checked", status 1.
int TestSetup(const std::filesystem::path& setup, bool silent);
// What --extract writes, and where.
struct ExtractOptions {
  // Default: a folder named after the setup (BrannockSetup.exe: BrannockSetup) in the current
  // folder.
  std::optional<std::filesystem::path> folder;
  std::vector<std::string> names;  // the files to write (default: all eight)
  bool overwrite = false;          // replace files already at those names
  bool silent = false;
};

// Writes the seven payload files under their names and the expanded Brannock.exe (or those of
// them `names` lists) into the folder (made when missing), after --test's checks (nothing is
// written when they fail; a setup without a record is written with a warning line). Each file
// goes through a temporary ".NAME.mksetup" (tool_support/temporary_output.h: removed on SIGINT,
// SIGTERM, SIGHUP and Ctrl-C), is read again from the setup as it is written, and is moved into
// place only when its digest is the checked one; its name is printed then. Nothing at a final
// name (a link included) is ever written through. A file already at one of the names (as the
// file system finds it: on Windows whatever its case) is refused unless `overwrite`, and one put
// there while its file is written is not replaced either; old temporaries are removed. A name
// that is none of the setup's files is wrong usage (EUsageError). Without -d, the folder is named
// after the setup: BrannockSetup for BrannockSetup.exe, Setup.d for Setup.
int ExtractSetup(const std::filesystem::path& setup, const ExtractOptions& options);
