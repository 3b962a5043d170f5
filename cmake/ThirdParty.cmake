# Third-party targets. Everything here comes from Debian 12 packages installed by scripts/setup,
# except SQLCipher, whose amalgamation scripts/setup builds from the Debian 13 source package.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(GTest REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(FUSE REQUIRED fuse)

# Standalone Asio: header only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio picks aligned_alloc or operator new for its handler memory depending on whether a standard
# header came before it, so two files could allocate and free the same block differently (a
# mismatch AddressSanitizer stops on); one fixed choice for every file.
target_compile_definitions(asio INTERFACE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio looks for coroutines in clang only as the old Coroutines TS; clang 14 has the C++20 ones.
  target_compile_definitions(asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
target_link_libraries(asio INTERFACE Threads::Threads)

# libfuse is loaded at run time with dlopen; only its headers and flags are needed to build.
add_library(fuse_headers INTERFACE)
target_include_directories(fuse_headers SYSTEM INTERFACE ${FUSE_INCLUDE_DIRS})
target_compile_options(fuse_headers INTERFACE ${FUSE_CFLAGS_OTHER})

# SQLCipher amalgamation.
if(DEFINED ENV{DEPS_CACHE_DIR})
  set(_deps_cache "$ENV{DEPS_CACHE_DIR}")
else()
  set(_deps_cache "$ENV{HOME}/.cache/vellozarn-deps")
endif()
set(SQLCIPHER_AMALGAMATION_DIR "${_deps_cache}/sqlcipher/amalgamation"
    CACHE PATH "Directory holding the SQLCipher sqlite3.c and sqlite3.h")
if(NOT EXISTS "${SQLCIPHER_AMALGAMATION_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLCipher amalgamation not found in ${SQLCIPHER_AMALGAMATION_DIR}; run scripts/setup first")
endif()
add_library(sqlcipher STATIC "${SQLCIPHER_AMALGAMATION_DIR}/sqlite3.c")
# BEFORE: the system's plain sqlite3.h must never be picked up instead.
target_include_directories(sqlcipher SYSTEM BEFORE PUBLIC "${SQLCIPHER_AMALGAMATION_DIR}")
# sqlite3.h declares the keying functions only with SQLITE_HAS_CODEC, so every user needs it.
target_compile_definitions(sqlcipher
  PUBLIC  SQLITE_HAS_CODEC
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1
          SQLITE_ENABLE_FTS5 SQLITE_DQS=0 SQLITE_OMIT_LOAD_EXTENSION HAVE_USLEEP=1
          SQLCIPHER_OMIT_DEFAULT_LOGGING)
set_target_properties(sqlcipher PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
# Third-party code: no project warnings. -O1 in debug builds keeps the compile short.
target_compile_options(sqlcipher PRIVATE -w $<$<CONFIG:Debug>:-O1>)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads m)

# BLAKE3, the official C implementation shipped by librust-blake3-dev; picks its SIMD path at run time.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs)
list(POP_BACK _blake3_dirs BLAKE3_DIR)
if(NOT BLAKE3_DIR OR NOT EXISTS "${BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup first")
endif()
set(_blake3_src ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND _blake3_src
    ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  add_library(blake3 STATIC ${_blake3_src})
else()
  add_library(blake3 STATIC ${_blake3_src})
  target_compile_definitions(blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
target_compile_options(blake3 PRIVATE $<$<COMPILE_LANGUAGE:C>:-O3 -w>)
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
