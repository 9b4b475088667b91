// Placeholder for a module directory that has no sources yet.
