# Whether the existing user tessar is an ordinary login account rather than a
# system one: its uid outside the system range of /etc/adduser.conf (100-999
# unless set there), or a login shell. Prints why when it is; fails when the
# user is missing or a system account.
tessar_login_account() {
  entry="$(getent passwd tessar)" || return 1
  uid="$(echo "$entry" | cut -d: -f3)"
  shell="$(echo "$entry" | cut -d: -f7)"
  first=100
  last=999
  if [ -r /etc/adduser.conf ]; then
    value="$(sed -n 's/^[[:space:]]*FIRST_SYSTEM_UID[[:space:]]*=[[:space:]"]*\([0-9][0-9]*\).*/\1/p' /etc/adduser.conf | tail -n 1)"
    [ -z "$value" ] || first="$value"
    value="$(sed -n 's/^[[:space:]]*LAST_SYSTEM_UID[[:space:]]*=[[:space:]"]*\([0-9][0-9]*\).*/\1/p' /etc/adduser.conf | tail -n 1)"
    [ -z "$value" ] || last="$value"
  fi
  if [ "$uid" -lt "$first" ] || [ "$uid" -gt "$last" ]; then
    echo "its uid $uid is outside the system range $first-$last of /etc/adduser.conf"
    return 0
  fi
  # nologin or false, wherever they are.
  case "${shell##*/}" in
    nologin | false | '') return 1 ;;
  esac
  echo "it has the login shell $shell"
  return 0
}

# Refuses (exit status 1) to take over an ordinary login account named tessar;
# $1 tells the administrator how to go on once it is renamed or removed.
tessar_refuse_login_account() {
  if why="$(tessar_login_account)"; then
    cat >&2 <<TEXT
tessar: the user tessar already exists and is an ordinary login account
($why). The service runs as a system user of that name and does not take
over a person's account. Rename that account (usermod -l NEWNAME tessar;
groupmod -n NEWNAME tessar) or remove it (deluser tessar), then $1.
TEXT
    exit 1
  fi
}
