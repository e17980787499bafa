# Generate the simple case-folding table (statuses C and S of Unicode's CaseFolding.txt) as
# C++ initialiser rows "{from, to},", sorted by code point as the file lists them.
# Usage: cmake -DINPUT=CaseFolding.txt -DOUTPUT=casefold_table.inc -P casefold.cmake
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "${INPUT} not found (Debian's unicode-data package provides it)")
endif()
file(STRINGS "${INPUT}" rows REGEX "^[0-9A-F]+; [CS]; [0-9A-F]+;")
set(body "// Generated from ${INPUT} by cmake/casefold.cmake; do not edit.\n")
set(count 0)
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^([0-9A-F]+); [CS]; ([0-9A-F]+);.*$" "{0x\\1, 0x\\2}," pair "${row}")
  string(APPEND body "${pair}\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count LESS 1000)
  message(FATAL_ERROR "${INPUT} holds only ${count} simple case foldings")
endif()
file(WRITE "${OUTPUT}.tmp" "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
