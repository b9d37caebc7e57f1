# Draws the throughput chart from the benchmark's CSV: messages/s by message size and by
# number of senders, ours beside ZeroMQ and raw TCP. bench/run.sh calls it as
#   gnuplot -e "csv='bench/results/bench.csv'; png='bench/results/throughput.png'" bench/plot.gp

heading = system(sprintf("head -n 1 '%s' | sed 's/^# //'", csv))
# The implementations that have figures in a section, and those figures as "x median" lines.
impls(section) = system(sprintf("awk -F, -v s=%s '$1==s && !seen[$4]++ {printf \"%%s \", $4}' '%s'", section, csv))
rows(section, impl) = sprintf("< awk -F, -v s=%s -v i=%s '$1==s && $4==i {print $3, $6}' '%s'", section, impl, csv)
name(i) = i eq "ours" ? "MsgPass (ours)" : i eq "zeromq" ? "ZeroMQ PUSH/PULL" : i eq "raw" ? "raw TCP, one send per message" : i eq "raw64k" ? "raw TCP, 64 KiB writes" : i
color(i) = i eq "ours" ? 0xd62728 : i eq "zeromq" ? 0x1f77b4 : i eq "raw" ? 0x2ca02c : 0x7f7f7f

# One panel: a line per implementation with figures, and a note for what is missing.
panel(section) = sprintf("%s; %s", \
  strstrt(impls(section), "zeromq") || !words(impls(section)) ? "unset label 2" : "set label 2 'ZeroMQ: not measured (libzmq missing)' at graph 0.03,0.05", \
  words(impls(section)) ? \
    sprintf("plot for [i in '%s'] rows('%s', i) using 1:2 with linespoints lw 2 pt 7 lc rgb color(i) title name(i)", impls(section), section) : \
    "set yrange [1e3:1e8]; set label 3 'no figures' at graph 0.5,0.5 center; unset key; plot 1/0 notitle; set key; unset label 3; set autoscale y")

set terminal pngcairo size 1500,620 font "sans,10" noenhanced
set output png
set multiplot layout 1,2 title heading font "sans,11"
set logscale xy
set grid xtics ytics mytics
set key top right box opaque
set ylabel "messages/s (median)"
set format y "%.0s%c"

set title "One-way throughput by message size"
set xlabel "message text size, bytes (Message::toString())"
set xrange [30:40000]
eval panel("oneway")

set title "Total throughput by number of senders (55 B messages)"
set xlabel "sending Comms (connections), each posting from its own thread"
set xrange [0.7:150]
set xtics ("1" 1, "10" 10, "100" 100)
eval panel("senders_rate")
unset multiplot
