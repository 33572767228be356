#pragma once
// Index annotations that name the images of an OCI image layout.

namespace hostservice::imageops::annotation {

// The full reference ("docker.io/library/busybox:latest").
inline constexpr const char* kImageName = "io.containerd.image.name";
// The tag alone ("latest"), as the image-spec defines it.
inline constexpr const char* kRefName = "org.opencontainers.image.ref.name";

}  // namespace hostservice::imageops::annotation
