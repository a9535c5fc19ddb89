#!/bin/sh
# help2man runs "help2man-run.sh VORK SUBCOMMAND --help" and "... --version". The
# subcommands have no --version of their own; this one names the page vork-SUBCOMMAND.
vork=$1
subcommand=$2
shift 2
if [ "$1" = --version ]; then
    version=$("$vork" --version) || exit 1
    if [ -n "$subcommand" ]; then
        echo "vork-$subcommand ${version#vork }"
    else
        echo "$version"
    fi
    exit 0
fi
exec "$vork" $subcommand "$@"
