# What makes a cross-built binary a released one: the version resource, and debug information in a
# PDB file beside it, which Windows debuggers and symbol stores read. The binary in bin/ is the one
# that ships, so every test runs what ships.
enable_language(RC)

# CodeView debug information, which lld gathers into the PDB; none of it goes into the binaries.
# No build folder in it or in a binary: the source tree's path is written as relative, and so is
# the compiler's working folder, and the compiler's command line, which clang records too, names
# the tree by relative paths (cmake/relative-paths.sh), so two clones in different folders build
# the same bytes. On i386
# the call frames go to .eh_frame (as GCC writes them), not to a DWARF .debug_frame section, which
# would stay in the binary.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-g> $<$<COMPILE_LANGUAGE:C,CXX>:-gcodeview>
                    $<$<COMPILE_LANGUAGE:C,CXX>:-fdebug-compilation-dir=.>
                    $<$<COMPILE_LANGUAGE:C,CXX>:-fcoverage-compilation-dir=.>
                    -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
# Include folders on the command line itself, not in a response file the launcher does not read.
set(CMAKE_C_USE_RESPONSE_FILE_FOR_INCLUDES OFF)
set(CMAKE_CXX_USE_RESPONSE_FILE_FOR_INCLUDES OFF)
set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/relative-paths.sh ${CMAKE_SOURCE_DIR})
set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/relative-paths.sh ${CMAKE_SOURCE_DIR})
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fasynchronous-unwind-tables>)
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(ORVANE_LLVM_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(ORVANE_BITS 64-bit)
else()
    set(ORVANE_BITS 32-bit)
endif()

# orvane_release_binary(TARGET DESCRIPTION): gives TARGET (a DLL or a program) its version resource
# and its PDB, TARGET's file name with .pdb for its extension, beside it. The binary's CodeView
# record names the PDB by file name alone (a debugger looks beside the binary and in its symbol
# path); relative source paths keep the link's folder out of the PDB. /Brepro makes the
# TimeDateStamp a hash of the binary's content and the PDB's GUID a hash of the PDB's, so the same
# sources give the same stamp and GUID from any clone.
#
# Two steps after the link. lld 14 keeps the DWARF sections of the static libraries' objects
# (libstdc++, MinGW-w64's) in the binary beside the PDB: llvm-objcopy takes them out (they are the
# image's last sections: the others keep their addresses, the debug directory is kept pointing at
# the CodeView record, the stamp stays the link's hash). And lld 14 writes every export table with ordinal base 0, an empty first slot: a
# DLL's table gets the base of its first export (packaging/pe_exports.py).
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
    target_link_options(${target} PRIVATE -Wl,--pdb= -Wl,--Xlink=-pdbaltpath:%_PDB%
                        -Wl,--Xlink=-pdbsourcepath:. -Wl,--Xlink=-Brepro)
    # The link map beside the binary (not shipped): every public symbol with the library and
    # object it came from, which the release's notices are checked against. Named by a path
    # relative to the link's folder, since the PDB records the link's command line.
    file(RELATIVE_PATH map ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_BINARY_DIR}/bin/${name}.map)
    target_link_options(${target} PRIVATE -Wl,--Xlink=-map:${map})
    set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${CMAKE_BINARY_DIR}/bin/${name}.map)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${ORVANE_LLVM_OBJCOPY} --strip-debug $<TARGET_FILE:${target}>
        COMMENT "Taking the static libraries' DWARF out of ${ORVANE_RC_FILE_NAME}"
        VERBATIM)
    if(type STREQUAL "SHARED_LIBRARY")
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/pe_exports.py
                    $<TARGET_FILE:${target}>
            COMMENT "Export table of ${ORVANE_RC_FILE_NAME}: ordinal base of its first export"
            VERBATIM)
    endif()
endfunction()
