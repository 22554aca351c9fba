# cmake -DOUT=<record> -DENTRIES=<id|build|executable^...> -P write_install_record.cmake
#
# Writes the install record riduve-install.json: for each component, its
# bundle identifier, build number, executable path relative to the record's
# directory, and the SHA-256 of the executable. A component whose executable
# is missing fails it: a record without it would still be taken for the
# whole installation. Replaced in one rename, so a reader never sees half a
# record.
get_filename_component(directory "${OUT}" DIRECTORY)
string(REPLACE "^" ";" entries "${ENTRIES}")
set(components "")
set(separator "")
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 id)
  list(GET parts 1 build)
  list(GET parts 2 executable)
  if(NOT EXISTS "${executable}")
    message(FATAL_ERROR "No executable ${executable} for the install record's ${id}")
  endif()
  file(SHA256 "${executable}" digest)
  file(RELATIVE_PATH relative "${directory}" "${executable}")
  string(APPEND components
    "${separator}{\"build\":\"${build}\",\"executable\":\"${relative}\",\"id\":\"${id}\",\"sha256\":\"${digest}\"}")
  set(separator ",")
endforeach()
file(MAKE_DIRECTORY "${directory}")
file(WRITE "${OUT}.partial" "{\"components\":[${components}],\"version\":1}\n")
file(RENAME "${OUT}.partial" "${OUT}")
