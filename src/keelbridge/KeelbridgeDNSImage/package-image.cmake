# Packs the forwarder program into a gzip-compressed OCI image layout archive.
# Inputs: FORWARDER (the static program), WORK (scratch directory), OUTPUT (the .tar.gz),
# ARCH (OCI architecture name), REFERENCE (the image name stored in the index).
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/rootfs" "${WORK}/layout/blobs/sha256")
file(COPY_FILE "${FORWARDER}" "${WORK}/rootfs/dns-forwarder")
file(CHMOD "${WORK}/rootfs/dns-forwarder" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# A reproducible tar of the further arguments (relative to `directory`) and its gzip-compressed copy.
function(pack directory tar gz)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${tar}" --format=pax "--mtime=1970-01-01 00:00:00 UTC" ${ARGN}
                  WORKING_DIRECTORY "${directory}" RESULT_VARIABLE failed)
  if(NOT failed)
    execute_process(COMMAND gzip -n -9 -c "${tar}" OUTPUT_FILE "${gz}" RESULT_VARIABLE failed)
  endif()
  if(failed)
    message(FATAL_ERROR "cannot pack ${tar}")
  endif()
endfunction()

pack("${WORK}/rootfs" "${WORK}/layer.tar" "${WORK}/layer.tar.gz" dns-forwarder)

function(put_blob file out_digest out_size)
  file(SHA256 "${file}" hex)
  file(SIZE "${file}" size)
  file(COPY_FILE "${file}" "${WORK}/layout/blobs/sha256/${hex}")
  set(${out_digest} "sha256:${hex}" PARENT_SCOPE)
  set(${out_size} ${size} PARENT_SCOPE)
endfunction()

file(SHA256 "${WORK}/layer.tar" diff_hex)
put_blob("${WORK}/layer.tar.gz" layer_digest layer_size)
file(WRITE "${WORK}/config.json"
     "{\"architecture\":\"${ARCH}\",\"config\":{\"Entrypoint\":[\"/dns-forwarder\"],\"WorkingDir\":\"/\"},"
     "\"created\":\"1970-01-01T00:00:00Z\",\"os\":\"linux\","
     "\"rootfs\":{\"diff_ids\":[\"sha256:${diff_hex}\"],\"type\":\"layers\"}}")
put_blob("${WORK}/config.json" config_digest config_size)
file(WRITE "${WORK}/manifest.json"
     "{\"config\":{\"digest\":\"${config_digest}\",\"mediaType\":\"application/vnd.oci.image.config.v1+json\","
     "\"size\":${config_size}},\"layers\":[{\"digest\":\"${layer_digest}\","
     "\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"size\":${layer_size}}],"
     "\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"schemaVersion\":2}")
put_blob("${WORK}/manifest.json" manifest_digest manifest_size)
string(REGEX REPLACE ".*:" "" tag "${REFERENCE}")
file(WRITE "${WORK}/layout/index.json"
     "{\"manifests\":[{\"annotations\":{\"io.containerd.image.name\":\"${REFERENCE}\","
     "\"org.opencontainers.image.ref.name\":\"${tag}\"},\"digest\":\"${manifest_digest}\","
     "\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"platform\":{\"architecture\":\"${ARCH}\","
     "\"os\":\"linux\"},\"size\":${manifest_size}}],\"mediaType\":\"application/vnd.oci.image.index.v1+json\","
     "\"schemaVersion\":2}")
file(WRITE "${WORK}/layout/oci-layout" "{\"imageLayoutVersion\":\"1.0.0\"}")
pack("${WORK}/layout" "${WORK}/image.tar" "${OUTPUT}" blobs index.json oci-layout)
