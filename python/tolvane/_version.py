# The package's release: the project's (CMake checks that they agree when it
# configures), read by pyproject.toml for the wheel's metadata.
VERSION = "0.9.0"
