"""monkeyctl by concern: client (HTTP, the token, the service's answers), commands (the
subcommands), formats (what is printed), reports (the CI reports of a task) and cli (the
options). The script monkeyctl beside this package is the entry point."""
