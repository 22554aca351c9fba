# The install record riduve-install.json lists the programs of one
# installation (the application, the file-system daemon, the sidebar agent)
# with their bundle identifiers, build number and executable digests. The
# application compares its running executable and the update markers with
# it. The build writes one beside each program; cmake --install writes those
# of the installation (cmake/RiduveInstall.cmake).

# The programs of an installation, each with the kind of bundle manifest it
# carries.
set(riduve_record_components riduve app riduve-fs fs riduve-sidebar finder)

# riduve_record_entries(<flavour> <variable> <program> <executable> [...]):
# the entries write_install_record.cmake takes, "id|build|executable"
# joined with "^", of the given programs of the installation with their
# executables, named as the flavour's manifests name them.
function(riduve_record_entries flavour out)
  set(entries)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs program executable)
    list(FIND riduve_record_components ${program} at)
    math(EXPR at "${at} + 1")
    list(GET riduve_record_components ${at} kind)
    file(READ ${RIDUVE_BUNDLE_ROOT}/${flavour}/${kind}/riduve-bundle.json manifest)
    string(JSON id GET "${manifest}" CFBundleIdentifier)
    string(JSON build GET "${manifest}" CFBundleVersion)
    list(APPEND entries "${id}|${build}|${executable}")
  endwhile()
  list(JOIN entries "^" joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

set(riduve_record_programs)
set(riduve_record_build_pairs)
foreach(program IN LISTS riduve_record_components)
  if(TARGET ${program})
    list(APPEND riduve_record_programs ${program})
    list(APPEND riduve_record_build_pairs ${program} "$<TARGET_FILE:${program}>")
  endif()
endforeach()

if(riduve_record_programs)
  riduve_record_entries(${RIDUVE_BUNDLE_FLAVOUR} riduve_build_entries ${riduve_record_build_pairs})
  set(riduve_record_commands)
  foreach(program IN LISTS riduve_record_programs)
    list(APPEND riduve_record_commands
      COMMAND ${CMAKE_COMMAND} "-DOUT=$<TARGET_FILE_DIR:${program}>/riduve-install.json"
              "-DENTRIES=${riduve_build_entries}" -P ${PROJECT_SOURCE_DIR}/cmake/write_install_record.cmake)
  endforeach()
  add_custom_target(riduve_install_record ALL ${riduve_record_commands} VERBATIM)
  add_dependencies(riduve_install_record ${riduve_record_programs})
endif()
