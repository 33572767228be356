// Build information constants; filled in with the server core.
