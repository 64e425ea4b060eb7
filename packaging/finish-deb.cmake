# CPack post-build step, on each .deb it made: strips what Debian's
# dh_strip strips and CPack's plain strip leaves (the .comment and .note
# sections; debugging symbols of static archives), and adds to the
# programs' package the field CPack cannot write, Static-Built-Using:
# the source package and version of every archive linked into the
# programs, so that their security updates can be tracked.

# "acl (= 2.3.1-3)" for the package that owns the file.
function(source_of archive out)
  get_filename_component(real ${archive} REALPATH)
  execute_process(COMMAND dpkg-query -S ${real}
    OUTPUT_VARIABLE owner RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    # dpkg may know the file by its path before /usr was merged.
    string(REGEX REPLACE "^/usr/lib/" "/lib/" real "${real}")
    execute_process(COMMAND dpkg-query -S ${real}
      OUTPUT_VARIABLE owner RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(failed)
    message(FATAL_ERROR "no Debian package owns ${archive}")
  endif()
  string(REGEX REPLACE ":.*" "" package "${owner}")
  execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})" ${package}
    OUTPUT_VARIABLE source COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${source}" PARENT_SCOPE)
endfunction()

# A post-build script knows no binary directory of its own: the tree is
# made in the packaging build directory, which the configuration names.
if(NOT IS_DIRECTORY "${CPACK_QEL_WORK_DIR}")
  message(FATAL_ERROR "CPACK_QEL_WORK_DIR is not the packaging build directory: '${CPACK_QEL_WORK_DIR}'")
endif()
foreach(deb ${CPACK_PACKAGE_FILES})
  set(tree ${CPACK_QEL_WORK_DIR}/finish-deb-tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE programs ${tree}/usr/libexec/*)
  foreach(program ${programs})
    execute_process(COMMAND strip --remove-section=.comment --remove-section=.note ${program}
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  file(GLOB_RECURSE archives ${tree}/usr/lib/*.a)
  foreach(archive ${archives})
    execute_process(COMMAND strip --strip-debug --remove-section=.comment
      --remove-section=.note --enable-deterministic-archives ${archive}
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()

  file(READ ${tree}/DEBIAN/control control)
  if(programs)
    set(sources)
    foreach(archive ${CPACK_QEL_STATIC_ARCHIVES})
      source_of(${archive} source)
      list(APPEND sources "${source}")
    endforeach()
    list(REMOVE_DUPLICATES sources)
    list(SORT sources)
    list(JOIN sources ", " field)
    string(REGEX REPLACE "(\nDescription:)" "\nStatic-Built-Using: ${field}\\1" control
      "${control}")
    file(WRITE ${tree}/DEBIAN/control "${control}")
    message(STATUS "Static-Built-Using: ${field}")
  endif()

  # The checksums follow the stripped files.
  set(sums)
  file(GLOB_RECURSE files RELATIVE ${tree} ${tree}/usr/*)
  list(SORT files)
  foreach(path ${files})
    if(NOT IS_DIRECTORY ${tree}/${path})
      file(MD5 ${tree}/${path} sum)
      string(APPEND sums "${sum}  ${path}\n")
    endif()
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")

  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build ${tree} ${deb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
