# Refuses the includes an include view cannot see: a quoted include is first looked for beside
# the including file, so `"../images/images.hpp"` (or an absolute path, or a name held in a macro)
# would reach a folder the target does not declare; a file that is not a header (`"x.inc"`) is
# one no check reads, and a link among the sources reaches any file. Run by the build for each
# folder of sources, tests and benchmarks (FOLDER: its path, STAMP: written once it passes).
file(GLOB files ${FOLDER}/*.cpp ${FOLDER}/*.hpp ${FOLDER}/*.c ${FOLDER}/*.h)
set(refused "")
foreach(file ${files})
  if(IS_SYMLINK ${file})
    string(APPEND refused "\n  ${file}: a link among the sources (the compiler follows it past every view)")
    continue()
  endif()
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*(\"[^\"/][^\"]*\\.(hpp|h)\"|<[^>/][^>]*>)[ \t]*(//.*)?$" OR line MATCHES "\\.\\./")
      string(APPEND refused "\n  ${file}: ${line}")
    endif()
  endforeach()
endforeach()
if(refused)
  message(FATAL_ERROR "Includes that climb out of their folder, or name no header, refused:${refused}\n"
                      "Include another folder as \"<folder>/<file>.hpp\", and only a folder the target declares "
                      "(a library: its pm_layer line; a test: its library and helpers, tests/CMakeLists.txt).")
endif()
file(TOUCH ${STAMP})
