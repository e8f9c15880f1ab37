// Who may change the working folder: the owner-and-DACL evaluation of a folder that an elevated
// run finds at the working folder's name, and the security descriptor of the folder it creates.
//
// The second stage is started in the working folder, and Windows looks for the DLLs a program
// needs in the program's own folder first: whoever can put a file into the folder, or delete one
// there that the second stage loads by name later (the loader then searches on, through PATH,
// which holds folders the user can write), runs code with the second stage's rights. So only
// Administrators and SYSTEM may create, write, delete or change anything in the folder; the user
// may list, read and run what is there.
#pragma once

#include <windows.h>

// The evaluation behind the working folder's admin_only question, on an owner and a DACL as read
// off a folder: true when `owner` is Administrators or SYSTEM (SIDs compared whole, as EqualSid
// does) and no entry of `dacl` allows anyone else a right that changes the folder or what is in
// it (writing or appending, which in a folder is adding a file or a folder; writing extended
// attributes or attributes; deleting any child; changing the DACL or the owner; the SACL; and the
// generic rights that include writing), whether it applies to the folder or only to what new
// files and folders inherit. On an entry that new files and folders inherit, DELETE counts as
// such a right too: it would let its holder delete a file of the second stage's. Denying entries
// never make a folder pass (they only take rights away); entries of any other kind (object,
// callback, compound ACEs: none is usual on files) count against it. A null DACL (everyone may do
// everything) and a malformed one (IsValidAcl, and each entry's size and SID within the ACL) count
// against it; an empty DACL passes (only the owner may change it).
bool AdministratorsOnly(PSID owner, const ACL* dacl);

// AdministratorsOnly on the owner and DACL read off the open folder (GetSecurityInfo); false when
// they cannot be read.
bool FolderAdministratorsOnly(HANDLE folder);

// The security descriptor of a new working folder: owned by Administrators, the DACL protected
// (nothing inherited from the temp folder): SYSTEM and Administrators full control, the user
// (the token's) and OWNER RIGHTS listing, reading and running only; every entry inherited by the
// files and folders made in it. Make() fills it in; false when the token's user cannot be read.
class ProtectedFolderSecurity {
 public:
  bool Make();
  PSECURITY_DESCRIPTOR Descriptor() { return &descriptor_; }

 private:
  DWORD user_[(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE) / sizeof(DWORD)];
  DWORD acl_[128];  // the ACL's header and four ACEs, each with a SID of at most 68 bytes
  SECURITY_DESCRIPTOR descriptor_;
};
