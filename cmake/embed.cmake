# launcher_embed(TARGET SYMBOL FILE): builds FILE into TARGET as
#   namespace launcher::embedded { extern const std::string_view SYMBOL; }
# The byte array is regenerated whenever FILE changes.
function(launcher_embed target symbol file)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${target}_${symbol}.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${file}" "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    COMMENT "Embedding ${file} as ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
