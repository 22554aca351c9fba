# What `cmake --install` installs: one installation of the build's flavour.
# A program reads the bundle manifest beside its executable, so each program
# with a manifest of its own has a folder of its own, inside the
# application's folder where the application looks for them:
#
#   libexec/riduve/          riduve and riduve-account, the application's
#                            manifest and the install record
#   libexec/riduve/fs/       riduve-fs, the daemon the application and
#                            riduve-account start, with its manifest and the
#                            install record (the daemon checks itself
#                            against it)
#   libexec/riduve/finder/   riduve-sidebar, the sidebar agent the
#                            application's sidebar switch starts, with its
#                            manifest and the install record
#   bin/riduve, bin/riduve-account
#                            links into the application's folder (a program
#                            finds its folder through /proc/self/exe, which
#                            names the file a link points to)
#
# riduve-account does what the application does on the same installation:
# it runs under the application's manifest (its identifier decides the
# service environment) and mounts with the same daemon, so it is part of the
# application's bundle, not a bundle of its own. The install record lists the
# bundles, each under its own identifier: the application, the daemon and
# the sidebar agent.
#
# The record is written after the programs, from the installed files, so its
# digests are those of what was installed (an executable whose RPATH was
# rewritten or that `--strip` stripped differs from the built one), into
# DESTDIR when it is set.
include(GNUInstallDirs)
set(riduve_install_folder ${CMAKE_INSTALL_LIBEXECDIR}/riduve)

# Each bundle of the installation (riduve_record_components) in its folder,
# named after the kind of manifest it carries, the application in the
# application's.
set(riduve_installed_programs riduve-account)
set(riduve_install_record_pairs)
set(riduve_install_record_folders)
set(components ${riduve_record_components})
while(components)
  list(POP_FRONT components program kind)
  if(kind STREQUAL "app")
    set(destination ${riduve_install_folder})
  else()
    set(destination ${riduve_install_folder}/${kind})
  endif()
  install(TARGETS ${program} DESTINATION ${destination})
  install(FILES ${RIDUVE_BUNDLE_ROOT}/${RIDUVE_BUNDLE_FLAVOUR}/${kind}/riduve-bundle.json DESTINATION ${destination})
  list(APPEND riduve_installed_programs ${program})
  list(APPEND riduve_install_record_pairs ${program} "\${riduve_root}/${destination}/${program}")
  list(APPEND riduve_install_record_folders ${destination})
endwhile()
install(TARGETS riduve-account DESTINATION ${riduve_install_folder})

# bin/riduve and bin/riduve-account: relative links, made here and installed
# as links, so that they hold under any DESTDIR.
foreach(program riduve riduve-account)
  file(RELATIVE_PATH target ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBEXECDIR}/riduve/${program})
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/install-links)
  file(CREATE_LINK ${target} ${PROJECT_BINARY_DIR}/install-links/${program} SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/install-links/${program} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

riduve_record_entries(${RIDUVE_BUNDLE_FLAVOUR} riduve_install_entries ${riduve_install_record_pairs})
set(riduve_install_record_code [[set(riduve_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")]])
foreach(folder IN LISTS riduve_install_record_folders)
  string(APPEND riduve_install_record_code "
message(STATUS \"Installing: \${riduve_root}/${folder}/riduve-install.json\")
execute_process(COMMAND \"\${CMAKE_COMMAND}\" \"-DOUT=\${riduve_root}/${folder}/riduve-install.json\"
  \"-DENTRIES=${riduve_install_entries}\" -P \"${PROJECT_SOURCE_DIR}/cmake/write_install_record.cmake\"
  COMMAND_ERROR_IS_FATAL ANY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${folder}/riduve-install.json\")")
endforeach()
install(CODE "${riduve_install_record_code}")

if(RIDUVE_TESTS)
  # This build installed into a DESTDIR, its files and records checked and,
  # in the development flavour, its programs run from there against the
  # development service (nothing is built: it installs what the build made).
  riduve_devservice_test(riduve_install_into_destdir
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/riduve_install_test.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
            ${RIDUVE_BUNDLE_FLAVOUR} ${PROJECT_SOURCE_DIR}/devservice/riduve-devservice
    PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
