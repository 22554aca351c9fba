# The install record riduve-install.json lists the programs of one
# installation (the application, the file-system daemon, the sidebar agent)
# with their bundle identifiers, build number and executable digests. The
# application compares its running executable and the update markers with
# it. The build writes one beside each program; cmake --install writes the
# one in bin/.
file(READ ${RIDUVE_BUNDLE_ROOT}/${RIDUVE_BUNDLE_FLAVOUR}/app/riduve-bundle.json riduve_app_manifest)
string(JSON riduve_app_id GET "${riduve_app_manifest}" CFBundleIdentifier)
string(JSON riduve_app_build GET "${riduve_app_manifest}" CFBundleVersion)

set(riduve_record_programs)
set(riduve_record_build_entries)
set(riduve_record_install_entries)
foreach(pair "riduve|${riduve_app_id}" "riduve-fs|${riduve_app_id}.fs" "riduve-sidebar|${riduve_app_id}.finder")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 program)
  list(GET pair 1 id)
  if(TARGET ${program})
    list(APPEND riduve_record_programs ${program})
    list(APPEND riduve_record_build_entries "${id}|${riduve_app_build}|$<TARGET_FILE:${program}>")
    list(APPEND riduve_record_install_entries "${id}|${riduve_app_build}|\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${program}")
  endif()
endforeach()

if(riduve_record_programs)
  list(JOIN riduve_record_build_entries "^" riduve_build_entries)
  set(riduve_record_commands)
  foreach(program IN LISTS riduve_record_programs)
    list(APPEND riduve_record_commands
      COMMAND ${CMAKE_COMMAND} "-DOUT=$<TARGET_FILE_DIR:${program}>/riduve-install.json"
              "-DENTRIES=${riduve_build_entries}" -P ${PROJECT_SOURCE_DIR}/cmake/write_install_record.cmake)
  endforeach()
  add_custom_target(riduve_install_record ALL ${riduve_record_commands} VERBATIM)
  add_dependencies(riduve_install_record ${riduve_record_programs})

  list(JOIN riduve_record_install_entries "^" riduve_install_entries)
  install(CODE "execute_process(COMMAND \${CMAKE_COMMAND}
    \"-DOUT=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/riduve-install.json\"
    \"-DENTRIES=${riduve_install_entries}\" -P \"${PROJECT_SOURCE_DIR}/cmake/write_install_record.cmake\"
    COMMAND_ERROR_IS_FATAL ANY)")
endif()
