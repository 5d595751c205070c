# Refuses the includes a library's include view cannot see: a quoted include is first looked for
# beside the including file, so `"../images/images.hpp"` (or an absolute path, or a name held in a
# macro) would reach a folder the library does not declare. Run by the build for each folder
# (FOLDER: its path, STAMP: the file written once it passes).
file(GLOB files ${FOLDER}/*.cpp ${FOLDER}/*.hpp ${FOLDER}/*.c ${FOLDER}/*.h)
set(refused "")
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*(\"[^\"/][^\"]*\"|<[^>/][^>]*>)" OR line MATCHES "\\.\\./")
      string(APPEND refused "\n  ${file}: ${line}")
    endif()
  endforeach()
endforeach()
if(refused)
  message(FATAL_ERROR "Includes that climb out of their folder, or name no file, refused:${refused}\n"
                      "Include another folder as \"<folder>/<file>\", and only a folder its pm_layer line declares.")
endif()
file(TOUCH ${STAMP})
