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

expect "glentctl " "send write read reopen shell"
expect "glentctl --sim pelna re" "read reopen"
expect "glentctl --sim " "pelna uart sm vask i2c none"
expect "glentctl -s sm --fault " "absent nack-at-byte held-in-reset sda-held-low stuck-in-read-byte stuck-again scl-low-timeout config-read-fails"
expect "glentctl --sim pelna --fault byte-" "byte-late byte-missing"
expect "glentctl --ke" "--keep-going"
expect "glentctl read --l" "--len"
expect "glentctl read --len " ""
# A command word starts a new command once the one before has its bytes.
expect "glentctl send " ""
expect "glentctl send 01 " "send write read reopen"
expect "glentctl --sim pelna write 01 s" "send"
expect "glentctl --sim pelna sh" "shell"
expect "glentctl write 01 --ti" "--timeout --timeline"
# A word after an option that takes a value is that value, a command word too.
expect "glentctl -d read " "send write read reopen shell"
expect "glentctl --board " "pelna uart sm vask i2c auto"
# -- ends glentctl's options.
expect "glentctl -- send 01 --k" ""
[ $status -eq 0 ] && echo "completion: commands, options, boards and fault modes offered, by the parser's rules"
exit $status
