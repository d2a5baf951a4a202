#!/bin/bash
# compare_results.sh ACTUAL EXPECTED: compares litmus results (mode suite number test result, as
# parse_litmus.py prints them behind the mode) with the recorded ones. A test recorded as passing
# that no longer passes, or that did not run, fails; one that passes although recorded as failing
# is reported so that the record can be brought up to date.
set -u
actual="$1"
expected="$2"
status=0
printf '%-9s %-9s %-3s %-24s %-8s %s\n' mode suite no test result "reason (expected failures)"
while read -r mode suite num name result rest; do
  want=$(awk -v m="$mode" -v s="$suite" -v n="$num" -v t="$name" \
    '$1==m && $2==s && $3==n && $4==t {print $5; exit}' "$expected")
  reason=""
  if [[ "$result" != pass ]]; then
    reason=$(awk -v m="$mode" -v s="$suite" -v n="$num" -v t="$name" \
      -F ' \\| ' '{split($1,k," ")} k[1]==m && k[2]==s && k[3]==n && k[4]==t {print $2; exit}' \
      "$expected")
  fi
  printf '%-9s %-9s %-3s %-24s %-8s %s\n' "$mode" "$suite" "$num" "$name" "$result" "$reason"
  if [[ -z "$want" ]]; then
    echo "  NEW: not in $(basename "$expected"): $result $rest"
    [[ "$result" != pass ]] && status=1
  elif [[ "$want" == pass && "$result" != pass ]]; then
    echo "  REGRESSION: passed before, now $result $rest"
    status=1
  elif [[ "$want" != pass && "$result" == pass ]]; then
    echo "  NOW PASSES: update $(basename "$expected")"
  fi
done < "$actual"
# A test that vanished from the run (a suite aborted early) is a regression too.
while read -r line; do
  [[ -z "$line" || "$line" == \#* ]] && continue
  read -r mode suite num name result _ <<< "$line"
  [[ "$result" == pass ]] || continue
  if ! grep -q "^$mode $suite $num $name " "$actual"; then
    echo "REGRESSION: $mode $suite $num $name passed before and did not run"
    status=1
  fi
done < "$expected"
if [[ $status -ne 0 ]]; then
  echo "litmus results differ from $(basename "$expected")"
  exit 1
fi
echo "litmus results match $(basename "$expected")"
