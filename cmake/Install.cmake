# `cmake --install build --prefix P` (or `make install PREFIX=P`): the four programs in P/bin, their
# manual pages, a desktop entry with its icon, and the example configurations. The programs carry
# everything else they read (the shaders are compiled in), so the installed viewer runs from any
# directory and for any user.
include(GNUInstallDirs)

set(GRIDLUME_PROGRAMS)
foreach(program gridlume gridlume-testsrc gridlume-flows gridlume-rx gridlume-ingest v210roundtrip)
  if(TARGET ${program})
    list(APPEND GRIDLUME_PROGRAMS ${program})
  endif()
endforeach()
install(TARGETS ${GRIDLUME_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# An SDL3 that scripts/deps.sh built lives in the builder's own cache, which other users may not be
# able to read and which may be moved or wiped: the viewer gets its own copy beside it, found
# through a run path relative to the program. A system SDL3 is left to the system.
if(TARGET gridlume AND GRIDLUME_SDL3_PREFIX)
  set(GRIDLUME_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/gridlume)
  install(IMPORTED_RUNTIME_ARTIFACTS SDL3::SDL3-shared LIBRARY DESTINATION ${GRIDLUME_PRIVATE_LIBDIR})
  file(RELATIVE_PATH bin_to_lib /${CMAKE_INSTALL_BINDIR} /${GRIDLUME_PRIVATE_LIBDIR})
  set_target_properties(gridlume PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
endif()

install(FILES docs/man/gridlume.1 docs/man/gridlume-testsrc.1 docs/man/gridlume-flows.1 docs/man/gridlume-rx.1
  docs/man/gridlume-ingest.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET gridlume)
  install(FILES docs/gridlume.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES docs/gridlume.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples FILES_MATCHING PATTERN "*.json")
