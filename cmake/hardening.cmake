# Release builds (Release, RelWithDebInfo, MinSizeRel) take the distribution's hardening flags, as
# dpkg-buildflags gives them with every hardening feature on: stack protector and stack clash
# protection, _FORTIFY_SOURCE, format checks, control-flow protection, PIE, full RELRO and
# BIND_NOW. Optimisation, debug information and file-prefix maps stay the build type's own.
# Sanitizer and fuzz builds keep their flags alone. Without dpkg-buildflags nothing changes.
option(PM_HARDENING "Release builds use the distribution's hardening flags" ON)
find_program(PM_DPKG_BUILDFLAGS dpkg-buildflags)
if(PM_HARDENING AND PM_DPKG_BUILDFLAGS AND NOT PM_SANITIZE AND NOT PM_BUILD_FUZZ
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  function(pm_buildflags kind out)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${PM_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
      set(flags "")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(g[0-9]*|O[0-9sgz]?|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
    set(${out} ${flags} PARENT_SCOPE)
  endfunction()
  pm_buildflags(CPPFLAGS pm_hardening_cpp)
  pm_buildflags(CXXFLAGS pm_hardening_cxx)
  pm_buildflags(LDFLAGS pm_hardening_ld)
  add_compile_options(${pm_hardening_cpp} ${pm_hardening_cxx})
  add_link_options(${pm_hardening_ld})
  message(STATUS "Hardening: ${pm_hardening_cpp} ${pm_hardening_cxx} ${pm_hardening_ld}")
endif()
