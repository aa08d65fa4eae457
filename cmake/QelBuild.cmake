# Compiler settings shared by every target of the project.

set(CMAKE_C_STANDARD 11)
set(CMAKE_C_STANDARD_REQUIRED ON)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

if(QEL_FLAVOR STREQUAL "m32")
  add_compile_options(-m32 -msse2)
  add_link_options(-m32)
elseif(QEL_FLAVOR STREQUAL "asan")
  # -O1 keeps the sanitized tree quick to build; assertions stay on here.
  add_compile_options(-O1 -fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Under the sanitizers GCC's flow analysis flags the standard library's own
  # headers (<regex>, std::function) as maybe uninitialized; the release tree
  # keeps the warning for our code.
  add_compile_options(-Wno-maybe-uninitialized)
endif()

set(QEL_TEST_TIMEOUT 300)
set(QEL_PYTHON /usr/bin/python3)

# -Wall -Wextra for everything we write. Warnings become errors only where
# asked (scripts/test turns QEL_WERROR on for the CI trees): a user's build
# must never fail on a warning that a newer compiler or -O3 invents.
option(QEL_WERROR "Treat warnings as errors in our own code" OFF)
function(qel_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Library code: no exceptions, no RTTI, nothing exported unless a version
# script says so.
function(qel_library_code target)
  qel_strict(${target})
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
    -fvisibility=hidden)
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Exports exactly the symbols of a version script.
function(qel_version_script target script)
  target_link_options(${target} PRIVATE
    "LINKER:--version-script=${script}" "LINKER:--no-undefined")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
