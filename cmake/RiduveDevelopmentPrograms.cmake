# The programs of the development flavour, for the tests that drive them
# against the development service (the target riduve_development_programs
# lays them out). A build of that flavour has them where it builds them,
# with their install records. A build of another flavour copies its
# executables, which differ from the development ones in nothing but their
# manifests, into the build tree's layout under ${RIDUVE_DEVELOPMENT_TREE},
# each beside its development manifest and install record: the tests find
# the application's daemon in "fs" beside it and the sidebar agent two
# folders up in finder/agent, as in the build tree. What the build ships
# stays as it is.
if(NOT RIDUVE_TESTS OR NOT riduve_record_programs)
  return()
endif()
if(RIDUVE_BUNDLE_FLAVOUR STREQUAL "development")
  add_custom_target(riduve_development_programs)
  add_dependencies(riduve_development_programs riduve_install_record riduve-app-fs)
  return()
endif()

# Each program with the kind of manifest it carries.
set(copies riduve app riduve-app-fs fs riduve-fs fs riduve-sidebar finder)
set(copied)
set(commands)
set(record_pairs)
set(record_folders)
while(copies)
  list(POP_FRONT copies program kind)
  if(NOT TARGET ${program})
    continue()
  endif()
  get_target_property(folder ${program} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT folder)
    get_target_property(folder ${program} BINARY_DIR)
  endif()
  file(RELATIVE_PATH folder ${PROJECT_BINARY_DIR} ${folder})
  set(folder ${RIDUVE_DEVELOPMENT_TREE}/${folder})
  list(APPEND copied ${program})
  list(APPEND commands
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${program}>
            ${RIDUVE_BUNDLE_ROOT}/development/${kind}/riduve-bundle.json ${folder})
  if(program IN_LIST riduve_record_programs)
    list(APPEND record_pairs ${program} ${folder}/$<TARGET_FILE_NAME:${program}>)
    list(APPEND record_folders ${folder})
  endif()
endwhile()
riduve_record_entries(development entries ${record_pairs})
foreach(folder IN LISTS record_folders)
  list(APPEND commands
    COMMAND ${CMAKE_COMMAND} -DOUT=${folder}/riduve-install.json "-DENTRIES=${entries}"
            -P ${PROJECT_SOURCE_DIR}/cmake/write_install_record.cmake)
endforeach()
add_custom_target(riduve_development_programs ALL ${commands} VERBATIM)
add_dependencies(riduve_development_programs ${copied})
