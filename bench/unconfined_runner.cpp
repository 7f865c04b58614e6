// Linked into kestu-runner-unconfined only: the release runner without its
// confinement after intake, so that the confinement benchmark can time the
// two side by side. Never part of a shipped binary.
extern "C" {
bool kestu_unconfined_benchmark_twin = true;
}
