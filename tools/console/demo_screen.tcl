#!/usr/bin/env wish
# The demo's screen: two buttons that count their clicks, a text field that shows what was
# typed, and a line that tells the last thing the person did (a click, a right-click, the wheel,
# a key). It stays up whatever is done to it. Each action is also written as a line on standard
# output, and once it is shown, where its buttons and its text field are ("place NAME X Y W H" in
# screen pixels), so that tests can drive it.
#   wish demo_screen.tcl
wm title . "Mero demo"
wm geometry . +300+180
wm protocol . WM_DELETE_WINDOW {}
. configure -background white
font create big -family Helvetica -size 20 -weight bold
font create normal -family Helvetica -size 16

set counts(tap) 0
set counts(other) 0
set last "Nothing yet: click a button or type in the field."

proc say {text} {
  puts $text
  flush stdout
}

proc clicked {which label} {
  global counts last
  incr counts($which)
  set last "You clicked \"$label\" ($counts($which) [expr {$counts($which) == 1 ? "time" : "times"}])"
  say "clicked $label $counts($which)"
}

label .title -text "Mero demo screen" -font big -background white
button .tap -text "Tap me" -font big -width 10 -command {clicked tap "Tap me"}
button .other -text "Or me" -font big -width 10 -command {clicked other "Or me"}
label .counts -font normal -background white -textvariable counts_text
label .field_label -text "Type here:" -font normal -background white
entry .field -font big -width 28
label .typed -font normal -background white -textvariable typed_text -wraplength 600
label .last -font normal -background #eef3fc -textvariable last -wraplength 600

grid .title -columnspan 2 -pady {16 12}
grid .tap .other -padx 20 -pady 8
grid .counts -columnspan 2
grid .field_label -columnspan 2 -pady {14 0}
grid .field -columnspan 2 -padx 20
grid .typed -columnspan 2 -pady 4
grid .last -columnspan 2 -pady 10 -sticky we

proc refresh {args} {
  global counts counts_text typed_text
  set counts_text "\"Tap me\": $counts(tap)    \"Or me\": $counts(other)"
  set typed_text "You typed: [.field get]"
}
trace add variable counts write refresh
bind .field <KeyRelease> {refresh; say "typed [.field get]"}
bind all <Button-3> {set last "You right-clicked at %X, %Y"; say "right-click %X %Y"}
bind all <MouseWheel> {set last "You turned the wheel"; say "wheel"}
bind all <Button-4> {set last "You turned the wheel up"; say "wheel up"}
bind all <Button-5> {set last "You turned the wheel down"; say "wheel down"}
refresh

# Keys go to the text field whoever has the pointer: without a window manager the screen gives
# the keyboard to no window of its own accord.
proc take_focus {} {
  focus -force .field
}
bind all <ButtonRelease-1> {after idle take_focus}

proc report_places {} {
  foreach {name widget} {tap .tap other .other field .field} {
    say "place $name [winfo rootx $widget] [winfo rooty $widget] [winfo width $widget] [winfo height $widget]"
  }
}
update
take_focus
report_places
