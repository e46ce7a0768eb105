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

# qm_man_page(<source> [LANGUAGE <ll_CC>]): renders a scdoc manual page source
# (<name>.<section>.scd, or <name>.<section>.scd.in, which is configured with
# @VARIABLE@s first), compresses it and installs it to
# ${CMAKE_INSTALL_MANDIR}/man<section>, or with a LANGUAGE to
# ${CMAKE_INSTALL_MANDIR}/<ll_CC>/man<section>, where man-db finds it for that
# locale. The rendered page is <build folder>[/<ll_CC>]/<name>.<section>, its
# target man_page_[<ll_CC>_]<name>.<section>. The footer's date is the release
# day (QM_RELEASE_EPOCH), not the build's. No word is hyphenated. A Chinese or
# Japanese page first loads groff's macros for the language (zh.tmac,
# ja.tmac), which let a line break between two ideographs; its source keeps
# each paragraph on one line, as groff shows a break in the source as a blank.
function(qm_man_page source)
  cmake_parse_arguments(ARG "" "LANGUAGE" "" ${ARGN})
  find_program(QM_SCDOC scdoc REQUIRED)
  get_filename_component(file_name ${source} NAME)
  string(REGEX REPLACE "\\.scd(\\.in)?$" "" page ${file_name})
  string(REGEX MATCH "[1-9]$" section ${page})
  if(NOT section)
    message(FATAL_ERROR "qm_man_page: ${source} is not named <name>.<section>.scd[.in]")
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR})
  set(man_dir ${CMAKE_INSTALL_MANDIR}/man${section})
  set(target man_page_${page})
  # groff's man macros hyphenate by default (scdoc's .nh comes before .TH,
  # which undoes it): with HY at 0 no option, address or command is split.
  set(head ".nr HY 0\n")
  if(ARG_LANGUAGE)
    set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_LANGUAGE})
    set(man_dir ${CMAKE_INSTALL_MANDIR}/${ARG_LANGUAGE}/man${section})
    set(target man_page_${ARG_LANGUAGE}_${page})
    if(ARG_LANGUAGE MATCHES "^(zh|ja)")
      string(APPEND head ".mso ${CMAKE_MATCH_1}.tmac\n")
    endif()
  endif()
  set(scd ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  if(source MATCHES "\\.in$")
    set(scd ${out_dir}/${page}.scd)
    configure_file(${source} ${scd} @ONLY)
  endif()
  set(roff ${out_dir}/${page})
  file(CONFIGURE OUTPUT ${roff}.head CONTENT "${head}")
  add_custom_command(OUTPUT ${roff}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${QM_RELEASE_EPOCH} ${QM_SCDOC} < ${scd} > ${roff}.body
    COMMAND ${CMAKE_COMMAND} -E cat ${roff}.head ${roff}.body > ${roff}
    DEPENDS ${scd} ${roff}.head
    COMMENT "Rendering the manual page ${page} ${ARG_LANGUAGE}")
  qm_gzip(${roff} ${roff}.gz)
  add_custom_target(${target} ALL DEPENDS ${roff}.gz)
  install(FILES ${roff}.gz DESTINATION ${man_dir})
endfunction()
