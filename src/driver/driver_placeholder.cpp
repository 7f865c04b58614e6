// Placeholder translation unit until the first component of this library lands.
