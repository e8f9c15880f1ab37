// mksetup's verbs on a built setup, after innoextract's habits: --list shows what a setup carries,
// --test checks it, --extract writes its files into a folder; none of them runs the setup.
//
// Each prints its findings on stdout (nothing with `silent`, --list excepted) and every problem
// as one line on stderr, "mksetup: SETUP: ...". Exit status: 0 when everything checked out, 1
// otherwise. A file that is not a setup of ours is refused with one line.
#pragma once

#include <filesystem>

// Without `digests` nothing is hashed: sizes come from the resource table, digests from the
// integrity record.
int ListSetup(const std::filesystem::path& setup, bool digests);
int TestSetup(const std::filesystem::path& setup, bool silent);
// Writes the seven payload files under their names and the expanded Brannock.exe into `folder`
// (made when missing). Each file is written under a fresh name and moved into place, so nothing
// at a final name (a link included) is ever written through; nothing is written unless the
// setup passes --test's checks. A folder that holds anything is refused unless `overwrite`.
int ExtractSetup(const std::filesystem::path& setup, const std::filesystem::path& folder,
                 bool overwrite, bool silent);
