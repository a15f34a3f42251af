# CPack runs this on its staging tree before it packs it: the directories
# that the install made with the builder's file-creation mask become 0755,
# as a package's directories must be (file modes are set by the install
# rules themselves).
file(GLOB_RECURSE _vk_staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(_p IN LISTS _vk_staged)
  if(IS_DIRECTORY "${_p}" AND NOT IS_SYMLINK "${_p}")
    file(CHMOD "${_p}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                   GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
