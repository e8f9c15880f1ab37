# The host tools an author is given (mksetup, lzhpack, lzhexpand) are linked statically in the
# host build, with OpenSSL's libcrypto.a for their SHA-256: a static program needs no C library
# of the machine it runs on, so the tools built here run on any x86-64 Linux, older
# distributions included (a dynamic link would need this machine's glibc or a newer one).
# The linker warns that libcrypto.a's dlopen, getaddrinfo and gethostbyname would need this
# glibc's shared libraries at run time: they serve OpenSSL's loadable modules and sockets, which
# the tools never use (their SHA-256 is the built-in provider's).
# The other programs of the host build link the C library dynamically (with the same libcrypto.a);
# sanitizer and fuzz builds cannot link statically and keep the ordinary link throughout.
#
# Include before platform/ (it decides how libcrypto is found, and the compile options above
# apply to what is added after it); call
# brannock_link_statically(targets...) once the tools are defined.
if(NOT WIN32 AND NOT BRANNOCK_SANITIZE AND NOT BRANNOCK_FUZZ)
  set(BRANNOCK_STATIC_TOOLS ON)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  # No build folder in the programs, so that the kit's archive has the same bytes from the same
  # commit wherever it is built (as the Windows build, see the top CMakeLists.txt).
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
else()
  set(BRANNOCK_STATIC_TOOLS OFF)
endif()

function(brannock_link_statically)
  if(BRANNOCK_STATIC_TOOLS)
    foreach(target IN LISTS ARGN)
      target_link_options(${target} PRIVATE -static)
    endforeach()
  endif()
endfunction()
