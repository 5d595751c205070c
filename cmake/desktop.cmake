# What the desktop needs of the program, made from config/desktop/: the icon at every size the
# desktop uses (PNG from the SVG, with rsvg-convert), the window icons carried in the executable,
# the desktop entry and the AppStream metainfo. They land in build/desktop/share/, laid out as
# under /usr/share, for scripts/package.sh. Included from src/shell, after the shell library.

find_program(PM_RSVG_CONVERT rsvg-convert)
if(NOT PM_RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert is missing (Debian package librsvg2-bin); scripts/install.sh installs it.")
endif()

set(PM_DESKTOP_SRC ${CMAKE_SOURCE_DIR}/config/desktop)
set(PM_DESKTOP_SHARE ${CMAKE_BINARY_DIR}/desktop/share)
# The release's date (metainfo, and the .deb's changelog, which scripts/package.sh takes from the
# metainfo): given, or the date of the checkout's last commit, or, outside a checkout, the build's
# (SOURCE_DATE_EPOCH when set).
set(PM_RELEASE_DATE "" CACHE STRING "Date of this version's release, YYYY-MM-DD (empty: the last commit's)")
if(NOT PM_RELEASE_DATE)
  execute_process(
    COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%cs
    OUTPUT_VARIABLE pm_commit_date
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE pm_git_status
    ERROR_QUIET)
  if(pm_git_status EQUAL 0 AND pm_commit_date MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
    set(PM_RELEASE_DATE ${pm_commit_date})
  else()
    string(TIMESTAMP PM_RELEASE_DATE "%Y-%m-%d" UTC)
  endif()
  # Again at the next build once a commit moves the date (every commit is written to HEAD's log).
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} rev-parse --path-format=absolute --git-path logs/HEAD
                  OUTPUT_VARIABLE pm_head_log OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(pm_head_log AND EXISTS ${pm_head_log})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pm_head_log})
  endif()
elseif(NOT PM_RELEASE_DATE MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
  message(FATAL_ERROR "PM_RELEASE_DATE is not a date (YYYY-MM-DD): ${PM_RELEASE_DATE}")
endif()

set(PM_ICON_SIZES 16 24 32 48 64 128 256 512)
# Carried in the executable as window icons; the larger ones come from the icon theme.
set(PM_WINDOW_ICON_SIZES 16 24 32 48 64 128)
set(PM_ICON_FILES "")
set(PM_WINDOW_ICON_FILES "")
foreach(size ${PM_ICON_SIZES})
  set(png ${PM_DESKTOP_SHARE}/icons/hicolor/${size}x${size}/apps/${PM_IDENTIFIER}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PM_DESKTOP_SHARE}/icons/hicolor/${size}x${size}/apps
    COMMAND ${PM_RSVG_CONVERT} --width=${size} --height=${size} --format=png --output=${png} ${PM_DESKTOP_SRC}/icon.svg
    DEPENDS ${PM_DESKTOP_SRC}/icon.svg
    VERBATIM)
  list(APPEND PM_ICON_FILES ${png})
  if(size IN_LIST PM_WINDOW_ICON_SIZES)
    list(APPEND PM_WINDOW_ICON_FILES ${png})
  endif()
endforeach()
configure_file(${PM_DESKTOP_SRC}/icon.svg ${PM_DESKTOP_SHARE}/icons/hicolor/scalable/apps/${PM_IDENTIFIER}.svg COPYONLY)
configure_file(${PM_DESKTOP_SRC}/app.desktop.in ${PM_DESKTOP_SHARE}/applications/${PM_IDENTIFIER}.desktop @ONLY)
configure_file(${PM_DESKTOP_SRC}/app.metainfo.xml.in ${PM_DESKTOP_SHARE}/metainfo/${PM_IDENTIFIER}.metainfo.xml @ONLY)

add_executable(pm_icongen ${CMAKE_CURRENT_LIST_DIR}/../src/shell/icongen.cpp)
target_compile_options(pm_icongen PRIVATE ${PM_WARNINGS})
target_link_libraries(pm_icongen PRIVATE PkgConfig::PICTURES)

set(PM_WINDOW_ICONS_CPP ${CMAKE_BINARY_DIR}/generated/window_icons.cpp)
add_custom_command(
  OUTPUT ${PM_WINDOW_ICONS_CPP}
  COMMAND pm_icongen ${PM_WINDOW_ICONS_CPP} ${PM_WINDOW_ICON_FILES}
  DEPENDS pm_icongen ${PM_WINDOW_ICON_FILES}
  COMMENT "Packing the window icons"
  VERBATIM)
target_sources(pm_shell PRIVATE ${PM_WINDOW_ICONS_CPP})
add_custom_target(pm_desktop_files ALL DEPENDS ${PM_ICON_FILES})
