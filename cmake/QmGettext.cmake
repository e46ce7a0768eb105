# Message catalogues (gettext): the text domain and the folders the programs
# find their catalogues in. po/ builds the template and the catalogues.

set(QM_TEXT_DOMAIN qirvomorvalin)
find_program(QM_MSGFMT msgfmt REQUIRED)
find_program(QM_XGETTEXT xgettext REQUIRED)

# The catalogues' folder compiled into the programs (text/i18n.h). Builds with
# tests point it at the build tree's locale/, which po/ fills, so that the
# tests and a developer's run of the built programs read this tree's
# catalogues and no environment variable can redirect an installed program to
# other ones (its translated texts are format strings). Without tests it is
# the install prefix's share/locale. Either way an installed program first
# looks beside its own folder (QM_LOCALEDIR_FROM_BINDIR), so an install moved
# by `cmake --install --prefix` or an extracted package finds its own.
set(QM_BUILD_LOCALEDIR ${PROJECT_BINARY_DIR}/locale)
if(BUILD_TESTING)
  set(QM_LOCALEDIR ${QM_BUILD_LOCALEDIR})
else()
  set(QM_LOCALEDIR ${CMAKE_INSTALL_FULL_LOCALEDIR})
endif()
file(RELATIVE_PATH QM_LOCALEDIR_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LOCALEDIR})
