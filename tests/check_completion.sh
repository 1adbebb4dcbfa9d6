#!/bin/bash
# SPDX-License-Identifier: MIT OR GPL-2.0
# Completes glentctl command lines with the bash completion script and the
# built glentctl, and compares what is offered.
#   check_completion.sh GLENTCTL COMPLETION_SCRIPT
set -u
tool=$1
script=$2
if [ ! -f /usr/share/bash-completion/bash_completion ]; then
	echo "bash-completion is not installed (scripts/deps.sh test installs it)"
	exit 77
fi
source /usr/share/bash-completion/bash_completion
source "$script"

status=0
# expect "WORDS..." "OFFERED..."; the last word is the one being completed.
expect()
{
	local line="$tool ${1#glentctl }" want=$2
	read -r -a COMP_WORDS <<<"$line"
	[[ $line == *" " ]] && COMP_WORDS+=("")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMP_LINE=$line
	COMP_POINT=${#line}
	COMPREPLY=()
	_glentctl
	local got="${COMPREPLY[*]}"
	if [ "$got" != "$want" ]; then
		echo "'$line': offered '$got', not '$want'"
		status=1
	fi
}

expect "glentctl " "send write read reopen"
expect "glentctl --sim pelna re" "read reopen"
expect "glentctl --sim " "pelna uart sm vask i2c none"
expect "glentctl -s sm --fault " "absent nack-at-byte held-in-reset sda-held-low config-read-fails"
expect "glentctl --sim pelna --fault byte-" "byte-late byte-missing"
expect "glentctl --ke" "--keep-going"
expect "glentctl read --l" "--len"
[ $status -eq 0 ] && echo "completion: commands, options, boards and fault modes offered"
exit $status
