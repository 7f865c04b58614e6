// Empty until the first component of this library lands.
