# What makes a cross-built binary a released one: the version resource, and debug information moved
# out into a file of its own, linked from the stripped binary by .gnu_debuglink. The binary in bin/
# is the stripped one, so every test runs what ships.
enable_language(RC)

# Debug information for the debug files (GCC generates the same code with or without it). No build
# folder in it or in a binary: the source tree's path is written as relative, so two clones in
# different folders build the same bytes.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-g> -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)

find_program(ORVANE_OBJCOPY NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-objcopy REQUIRED)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(ORVANE_BITS 64-bit)
else()
    set(ORVANE_BITS 32-bit)
endif()

# orvane_release_binary(TARGET DESCRIPTION): gives TARGET (a DLL or a program) its version resource,
# a link without timestamps, and the strip step, which leaves TARGET's file stripped and its debug
# information in TARGET's file name plus .debug beside it.
function(orvane_release_binary target description)
    get_target_property(type ${target} TYPE)
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
        set(name ${target})
    endif()
    if(type STREQUAL "SHARED_LIBRARY")
        set(ORVANE_RC_FILETYPE VFT_DLL)
        set(ORVANE_RC_FILE_NAME ${name}.dll)
    else()
        set(ORVANE_RC_FILETYPE VFT_APP)
        set(ORVANE_RC_FILE_NAME ${name}.exe)
    endif()
    set(ORVANE_RC_INTERNAL_NAME ${name})
    set(ORVANE_RC_DESCRIPTION "${description} (${ORVANE_BITS})")
    configure_file(${CMAKE_SOURCE_DIR}/packaging/version.rc.in
                   ${CMAKE_CURRENT_BINARY_DIR}/${name}_version.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}_version.rc)
    target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
    # objcopy stamps a PE file it rewrites with the time, unless SOURCE_DATE_EPOCH names one.
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
                ${ORVANE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}>
                $<TARGET_FILE_NAME:${target}>.debug
        COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
                ${ORVANE_OBJCOPY} --strip-all
                --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
                $<TARGET_FILE_NAME:${target}>
        WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
        COMMENT "Stripping ${ORVANE_RC_FILE_NAME}, its debug information to ${ORVANE_RC_FILE_NAME}.debug"
        VERBATIM)
endfunction()
