# Run by cpack once the files are installed into its staging tree: lays
# them out as Debian policy asks of a binary package.
#   - the copyright file in Debian's machine-readable format replaces LICENSE;
#   - changelog.Debian.gz, and the manual page, compressed with gzip -9n
#     (no name or time stamp, so that two builds give the same bytes);
#   - lintian's overrides for this package, where lintian looks for them;
#   - zsh's completion in vendor-completions, where Debian's zsh looks for
#     the completions of packages.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/${CPACK_KVT_DOCDIR}")
if(NOT EXISTS "${doc}/README.md")
  message(FATAL_ERROR "kvt package: no ${doc}/README.md in the staging tree")
endif()

# Files added here are read-only data whatever the umask of the checkout.
function(add_file source destination)
  configure_file("${source}" "${destination}" COPYONLY)
  file(CHMOD "${destination}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

function(gzip_in_place file)
  execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()

file(REMOVE "${doc}/LICENSE")
add_file("${CPACK_KVT_DEBIAN_DIR}/copyright" "${doc}/copyright")
add_file("${CPACK_KVT_DEBIAN_DIR}/changelog" "${doc}/changelog.Debian")
gzip_in_place("${doc}/changelog.Debian")
gzip_in_place("${root}/${CPACK_KVT_MANDIR}/man1/kvt.1")
add_file("${CPACK_KVT_DEBIAN_DIR}/lintian-overrides" "${root}/share/lintian/overrides/kvt")
set(zsh "${root}/${CPACK_KVT_DATADIR}/zsh")
file(MAKE_DIRECTORY "${zsh}/vendor-completions")
file(RENAME "${zsh}/site-functions/_kvt" "${zsh}/vendor-completions/_kvt")
file(REMOVE_RECURSE "${zsh}/site-functions")
