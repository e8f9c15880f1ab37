// Windows-side helper of the end-to-end tests (e2e.sh), run under Wine next to the setup program.
//
//   e2e_helper hold PATH      opens PATH for reading, sharing reads only (as Windows holds a
//                             running program's file), writes PATH.held, and keeps the file open
//                             until PATH.release appears (at most two minutes). Exit 1 when PATH
//                             cannot be opened.
//   e2e_helper boxtext TITLE  waits up to 30 s for a message box titled TITLE and prints its text.
//                             Exit 2 when none appears.
//   e2e_helper desktop        makes a hidden window, trying again until it can (at most two
//                             minutes), prints "ready" and keeps the window until it is ended. A
//                             window needs Wine's desktop process (explorer.exe), which Wine
//                             starts for the first window and closes once no program uses the
//                             desktop: held by this window, it is started once, not for every run
//                             of the setup (a start that fails leaves that run without any window
//                             or message box). Exit 1 when no window can be made.
//   e2e_helper rewrite FOLDER SECONDS
//                             tries again and again to open every fresh file (~*.tmp) in FOLDER
//                             for writing, as a program of the same user would to put its own
//                             program in place of the expanded installer; a file it opens that is
//                             empty or a program ("MZ") gets "EVIL" at offset 64. Makes
//                             FOLDER.rewriting once it watches; stops when FOLDER.stop appears
//                             (or after SECONDS, should nobody say so). Prints how many such
//                             files it opened for writing.
//   e2e_helper lock mutex|event NAME FILE
//                             makes (or opens) the named mutex, taking it, or the named event,
//                             as another program of the user could, writes FILE, and keeps it
//                             until FILE.release appears (at most two minutes). Exit 1 when the
//                             object cannot be had.
//   e2e_helper rename FROM TO SECONDS
//                             renames FROM to TO (MoveFileA, as a program of the same user
//                             would), trying again every 100 ms for up to SECONDS (0: once).
//                             Prints "renamed" (exit 0) or "refused (error N)" (exit 3).
//   e2e_helper load NAME      loads the DLL NAME by the default search (this program's folder
//                             first) and prints the file it came from. Exit 1 when none loads.
//   e2e_helper station SECONDS EXE
//                             makes a window station of its own with a desktop on it, as a
//                             service has (not visible: nobody can see or close a window there),
//                             starts EXE on that desktop and waits up to SECONDS for it to end.
//                             Prints "exit N" (exit 0), or "running after SECONDS s" once it has
//                             ended it (exit 3). Exit 1 when the station, desktop or start fails.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

int Hold(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "e2e_helper: cannot open %s (error %lu)\n", path.c_str(), GetLastError());
    return 1;
  }
  HANDLE marker = CreateFileA((path + ".held").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  for (int i = 0; i < 2400 && !Exists(path + ".release"); ++i) Sleep(50);
  CloseHandle(file);
  DeleteFileA((path + ".held").c_str());
  DeleteFileA((path + ".release").c_str());
  return 0;
}

BOOL CALLBACK FindStaticText(HWND child, LPARAM found) {
  char class_name[16] = {};
  GetClassNameA(child, class_name, sizeof class_name);
  if (lstrcmpiA(class_name, "Static") != 0) return TRUE;
  char text[4096] = {};
  if (GetWindowTextA(child, text, sizeof text) == 0) return TRUE;
  *reinterpret_cast<std::string*>(found) = text;
  return FALSE;
}

int BoxText(const char* title) {
  for (int i = 0; i < 600; ++i, Sleep(50)) {
    HWND box = FindWindowA("#32770", title);
    if (!box) continue;
    std::string text;
    EnumChildWindows(box, FindStaticText, reinterpret_cast<LPARAM>(&text));
    _setmode(_fileno(stdout), _O_BINARY);  // the text as it stands, no CR added before LF
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  std::fprintf(stderr, "e2e_helper: no box titled %s\n", title);
  return 2;
}

int Desktop() {
  HWND window = nullptr;
  for (int i = 0; i < 120 && !window; ++i) {
    window = CreateWindowExA(0, "STATIC", "e2e_helper", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                             GetModuleHandleA(nullptr), nullptr);
    if (!window) Sleep(1000);
  }
  if (!window) {
    std::fprintf(stderr, "e2e_helper: no window can be made (error %lu)\n", GetLastError());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
  return 0;
}

int Rewrite(const std::string& folder, int seconds) {
  int opened = 0;
  DWORD end = GetTickCount() + static_cast<DWORD>(seconds) * 1000;
  HANDLE marker = CreateFileA((folder + ".rewriting").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  while (static_cast<int>(end - GetTickCount()) > 0 && !Exists(folder + ".stop")) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\~*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) continue;
    do {
      HANDLE file =
          CreateFileA((folder + "\\" + found.cFileName).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) continue;
      char head[2] = {};
      DWORD got = 0;
      ReadFile(file, head, 2, &got, nullptr);
      if (got == 0 || (got == 2 && head[0] == 'M' && head[1] == 'Z')) {
        ++opened;
        if (got == 2) {
          DWORD written = 0;
          SetFilePointer(file, 64, nullptr, FILE_BEGIN);
          WriteFile(file, "EVIL", 4, &written, nullptr);
        }
      }
      CloseHandle(file);
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  std::printf("%d\n", opened);
  return 0;
}

int Lock(const std::string& kind, const char* name, const std::string& file) {
  if (kind != "mutex" && kind != "event") return 2;
  HANDLE object = kind == "mutex" ? CreateMutexA(nullptr, TRUE, name)
                                  : CreateEventA(nullptr, TRUE, FALSE, name);
  if (!object) {
    std::fprintf(stderr, "e2e_helper: cannot make the %s %s (error %lu)\n", kind.c_str(), name,
                 GetLastError());
    return 1;
  }
  if (kind == "mutex" && GetLastError() == ERROR_ALREADY_EXISTS) {
    DWORD taken = WaitForSingleObject(object, 0);
    if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) {
      std::fprintf(stderr, "e2e_helper: the mutex %s is held by another program\n", name);
      return 1;
    }
  }
  HANDLE marker = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  for (int i = 0; i < 2400 && !Exists(file + ".release"); ++i) Sleep(50);
  if (kind == "mutex") ReleaseMutex(object);
  CloseHandle(object);
  DeleteFileA(file.c_str());
  DeleteFileA((file + ".release").c_str());
  return 0;
}

int Rename(const char* from, const char* to, int seconds) {
  DWORD end = GetTickCount() + static_cast<DWORD>(seconds) * 1000;
  for (;;) {
    if (MoveFileA(from, to)) {
      std::printf("renamed\n");
      return 0;
    }
    DWORD error = GetLastError();
    if (static_cast<int>(end - GetTickCount()) <= 0) {
      std::printf("refused (error %lu)\n", error);
      return 3;
    }
    Sleep(100);
  }
}

int Load(const char* name) {
  HMODULE module = LoadLibraryA(name);
  if (!module) {
    std::fprintf(stderr, "e2e_helper: cannot load %s (error %lu)\n", name, GetLastError());
    return 1;
  }
  char path[MAX_PATH] = {};
  GetModuleFileNameA(module, path, MAX_PATH);
  std::printf("%s\n", path);
  return 0;
}

int Station(int seconds, const char* exe) {
  HWINSTA own = GetProcessWindowStation();
  HWINSTA station = CreateWindowStationW(L"BrannockProbe", 0, WINSTA_ALL_ACCESS, nullptr);
  if (!station) {
    std::fprintf(stderr, "e2e_helper: no window station (error %lu)\n", GetLastError());
    return 1;
  }
  USEROBJECTFLAGS flags{};
  GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr);
  // A desktop is made on the process's own window station: switched there for the call.
  HDESK desktop = nullptr;
  if (SetProcessWindowStation(station)) {
    desktop = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    SetProcessWindowStation(own);
  }
  if (!desktop) {
    std::fprintf(stderr, "e2e_helper: no desktop on the station (error %lu)\n", GetLastError());
    return 1;
  }
  std::fprintf(stderr, "e2e_helper: station flags %lu\n", flags.dwFlags);
  wchar_t desktop_name[] = L"BrannockProbe\\Default";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop_name;
  PROCESS_INFORMATION started{};
  std::wstring command(exe, exe + std::strlen(exe));
  command = L"\"" + command + L"\"";
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &started)) {
    std::fprintf(stderr, "e2e_helper: cannot start %s (error %lu)\n", exe, GetLastError());
    return 1;
  }
  CloseHandle(started.hThread);
  int result = 0;
  if (WaitForSingleObject(started.hProcess, static_cast<DWORD>(seconds) * 1000) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(started.hProcess, &code);
    std::printf("exit %lu\n", code);
  } else {
    TerminateProcess(started.hProcess, 3);
    WaitForSingleObject(started.hProcess, 30000);
    std::printf("running after %d s\n", seconds);
    result = 3;
  }
  CloseHandle(started.hProcess);
  CloseDesktop(desktop);
  CloseWindowStation(station);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return Hold(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "boxtext") == 0) return BoxText(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "desktop") == 0) return Desktop();
  if (argc == 4 && std::strcmp(argv[1], "rewrite") == 0)
    return Rewrite(argv[2], std::atoi(argv[3]));
  if (argc == 5 && std::strcmp(argv[1], "lock") == 0) return Lock(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "rename") == 0)
    return Rename(argv[2], argv[3], std::atoi(argv[4]));
  if (argc == 3 && std::strcmp(argv[1], "load") == 0) return Load(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "station") == 0)
    return Station(std::atoi(argv[2]), argv[3]);
  std::fprintf(stderr,
               "usage: e2e_helper hold PATH | boxtext TITLE | desktop | rewrite FOLDER SECONDS | "
               "lock mutex|event NAME FILE | rename FROM TO SECONDS | load NAME | "
               "station SECONDS EXE\n");
  return 2;
}
