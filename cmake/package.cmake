# The program as the packages carry it (scripts/package.sh): development and test builds also look
# for the agent adapter in the checkout's vendor/ (PM_ADAPTER_DEV_BASE); a package must find it only
# in the vendor/ beside its executable and carry no path of the machine that built it. The one file
# that reads the setting is compiled again without it, and its object comes before the libraries,
# so the linker takes it instead of the agent library's. A tree configured with an empty
# PM_ADAPTER_DEV_BASE needs none of this: its program is packaged as it is. Included from
# src/shell, after the program.
if(NOT PM_ADAPTER_DEV_BASE STREQUAL "")
  list(FIND PM_LAYERS agent pm_agent_index)
  list(SUBLIST PM_LAYERS 0 ${pm_agent_index} pm_below_agent)
  add_library(pm_acp_packaged OBJECT ${CMAKE_SOURCE_DIR}/src/agent/acp.cpp)
  pm_include_view(pm_acp_packaged ${pm_below_agent} agent)
  target_compile_options(pm_acp_packaged PRIVATE ${PM_WARNINGS} ${PM_SOURCE_NAMES})
  target_link_libraries(pm_acp_packaged PRIVATE pm_agent)
  add_executable(pellow-marsk-packaged $<TARGET_OBJECTS:pm_main> $<TARGET_OBJECTS:pm_acp_packaged>)
  target_link_libraries(pellow-marsk-packaged PRIVATE pm_shell pm_backend)
  set_target_properties(pellow-marsk-packaged PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
