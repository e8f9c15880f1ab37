// What a Brannock setup carries: the one description of a setup's layout, shared by the stub
// (launcher/) and every host tool (mksetup, the tests, the scripts through CMake). Free of Windows
// headers, so the host tools build it on Linux.
//
//   BrannockSetup.exe (PE32, i386, GUI program)
//   +---------------------------+
//   | headers, code, data       |  the stub: launcher, platform layer, expander
//   +---------------------------+
//   | .rsrc                     |
//   |   24 (manifest) / 1       |  requireAdministrator, common controls 6
//   |    6 (string table)       |  the platform's German texts (61440..)
//   |   "FILE" / "TEST1"        |  row 1  Quernholt.ex_    stored as given
//   |   "FILE" / "TEST2"        |  row 2  Vormaplex.ex_    stored as given
//   |   "FILE" / "TEST3"        |  row 3  Quernholt.Zeph_  stored as given
//   |   "FILE" / "TEST4"        |  row 4  Tennamil.txt
//   |   "FILE" / "TEST5"        |  row 5  Orbisk.txt
//   |   "FILE" / "TEST6"        |  row 6  Brannock.ex_     "!HZL" container, expanded to
//   |                           |                           Brannock.exe and started
//   |   "FILE" / "TEST7"        |  row 7  Brannock.lst
//   |   (icon, version info)    |  optional, put in by mksetup
//   +---------------------------+
//   | .reloc (if any)           |
//   +---------------------------+
//
// At run time the rows are written, in table order, into
//   <temp folder>\ WorkFolderPrefix InstallerTitle   (e.g. ...\Temp\Inst-Brannock_Quernholt)
// Resource names are stored upper case; Windows looks them up ignoring case.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The application title: the taskbar button's label and the last part of the work folder's name.
inline constexpr char InstallerTitle[] = "Brannock_Quernholt";
// The work folder is <temp folder> + WorkFolderPrefix + InstallerTitle.
inline constexpr char WorkFolderPrefix[] = "Inst-";
// The resource type of every payload row.
inline constexpr char PayloadResourceType[] = "FILE";
inline constexpr char InstallerSourceName[] = "Brannock.ex_";  // row 6, compressed
inline constexpr char InstallerTargetName[] = "Brannock.exe";  // its expansion, started

struct PayloadEntry {
  const char* resource_name;  // stored upper case in the resource directory
  const char* file_name;      // written into the working folder
};

// The payload, in the order in which it is written. Names ending in "_" are compressed; only
// row 6, the second-stage installer, is expanded by the launcher.
inline constexpr std::array<PayloadEntry, 7> PayloadTable{{
    {"Test1", "Quernholt.ex_"},    // the product's main program
    {"Test2", "Vormaplex.ex_"},    // a help viewer
    {"Test3", "Quernholt.Zeph_"},  // the product's help document
    {"Test4", "Tennamil.txt"},     // version history and notes
    {"Test5", "Orbisk.txt"},       // terms of use
    {"Test6", "Brannock.ex_"},     // the second-stage installer
    {"Test7", "Brannock.lst"},     // the second stage's settings list
}};

// The number of rows in words, for the tools' messages ("all seven payload files").
inline constexpr char PayloadCountWord[] = "seven";
static_assert(PayloadTable.size() == 7, "PayloadCountWord names the number of rows");

// The row of the compressed second stage (InstallerSourceName), counted from 0.
constexpr std::size_t InstallerRow() {
  std::size_t row = 0;
  while (std::string_view(PayloadTable[row].file_name) != InstallerSourceName) ++row;
  return row;
}

// ---------------------------------------------------------------------------------------------
// The integrity record: what mksetup put in, so that the stub writes and starts exactly that.
//
// One resource, type IntegrityRecordType (RT_RCDATA), name IntegrityRecordName, language
// neutral. All numbers little-endian.
//
//   offset  size  field
//        0     4  IntegrityMagic "BRIR"
//        4     1  IntegrityVersion (1); a stub refuses any other version
//        5     1  row count: PayloadTable.size() (7)
//        6     2  zero
//        8  7*36  one entry per payload row, in table order:
//                   +0  4  size of the resource in bytes
//                   +4 32  digest of the resource's bytes (IntegrityDigestSize): in version 1,
//                          SHA-256 (record_digest.h)
//      260    36  the expanded second stage (Brannock.exe), the same entry layout
//      296        end (IntegrityRecordSize); a record of any other size is malformed
//
// A setup without this resource (made from a resource script) is not checked.
// ---------------------------------------------------------------------------------------------
inline constexpr std::uint16_t IntegrityRecordType = 10;  // RT_RCDATA
inline constexpr char IntegrityRecordName[] = "INTEGRITY";
inline constexpr char IntegrityMagic[4] = {'B', 'R', 'I', 'R'};
inline constexpr std::uint8_t IntegrityVersion = 1;
inline constexpr std::size_t IntegrityDigestSize = 32;
inline constexpr std::size_t IntegrityHeaderSize = 8;
inline constexpr std::size_t IntegrityEntrySize = 4 + IntegrityDigestSize;
inline constexpr std::size_t IntegrityRecordSize =
    IntegrityHeaderSize + (PayloadTable.size() + 1) * IntegrityEntrySize;
static_assert(IntegrityRecordSize == 296);
