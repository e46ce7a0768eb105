# Build steps for installed files.

# qm_gzip(<input> <output>): compresses <input> into <output> with gzip -n9, as
# Debian wants manual pages and changelogs: no name or time stamp inside, so the
# output depends on the input alone.
function(qm_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -n9 -c ${input} > ${output}
    DEPENDS ${input}
    COMMENT "Compressing ${output}")
endfunction()

# qm_man_page(<source>): renders a scdoc manual page source (<name>.<section>.scd,
# or <name>.<section>.scd.in, which is configured with @VARIABLE@s first),
# compresses it and installs it to ${CMAKE_INSTALL_MANDIR}/man<section>. The
# footer's date is the release day (QM_RELEASE_EPOCH), not the build's.
function(qm_man_page source)
  find_program(QM_SCDOC scdoc REQUIRED)
  get_filename_component(file_name ${source} NAME)
  string(REGEX REPLACE "\\.scd(\\.in)?$" "" page ${file_name})
  string(REGEX MATCH "[1-9]$" section ${page})
  if(NOT section)
    message(FATAL_ERROR "qm_man_page: ${source} is not named <name>.<section>.scd[.in]")
  endif()
  set(scd ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  if(source MATCHES "\\.in$")
    set(scd ${CMAKE_CURRENT_BINARY_DIR}/${page}.scd)
    configure_file(${source} ${scd} @ONLY)
  endif()
  set(roff ${CMAKE_CURRENT_BINARY_DIR}/${page})
  add_custom_command(OUTPUT ${roff}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${QM_RELEASE_EPOCH} ${QM_SCDOC} < ${scd} > ${roff}
    DEPENDS ${scd}
    COMMENT "Rendering the manual page ${page}")
  qm_gzip(${roff} ${roff}.gz)
  add_custom_target(man_page_${page} ALL DEPENDS ${roff}.gz)
  install(FILES ${roff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
