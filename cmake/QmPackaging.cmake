# The Debian package: `cpack` in a build folder (or `cpack --preset release`)
# writes packages/qirvomorvalin_<version>_<arch>.deb there.
# Needs dpkg-dev (dpkg-shlibdeps) and file.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "QirvoMorvalin developers")
set(CPACK_PACKAGE_CONTACT ${QM_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "question title collector for a Chinese question-and-answer site")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
# Debug information stays in the build; the package carries stripped programs.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QM_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
# Library dependencies come from the programs themselves (dpkg-shlibdeps); the
# Qt platform plugins are loaded at run time, so they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# The extended description, in English and in Chinese, below the summary (CPack
# indents it and marks its empty lines).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"QirvoMorvalin walks the search result pages of a Chinese question-and-answer
site for a keyword, opens every question they link to and lists the question
titles with a running count; it can keep only the questions whose page
contains the keyword, and copies the list to the clipboard.

The package holds the desktop program qirvomorvalin, with its menu entry,
and qirvomorvalin-collect, which runs the same collection from a terminal.

QirvoMorvalin 按关键词逐页浏览问答网站的搜索结果，打开其中的每个问题，
列出问题标题并显示采集数量；可以只保留页面中包含该关键词的问题，
并可把结果复制到剪切板。软件包含桌面程序 qirvomorvalin 及其菜单项，
以及在终端中完成同样采集的 qirvomorvalin-collect。")

include(CPack)
