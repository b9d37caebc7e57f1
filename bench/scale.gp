# Draws the scale chart from msgpass_scale's CSV: memory per connection and a healthy peer's
# round trip by connection count, ours against ZeroMQ. bench/run.sh --scale calls it as
#   gnuplot -e "csv='bench/results/scale.csv'; png='bench/results/scale.png'" bench/scale.gp
# A figure that was not served is empty in the CSV and left out of its line.

heading = system(sprintf("head -n 1 '%s' | sed 's/^# //'", csv))
# "connections figure" lines of one system for the CSV column named `column`, served ones only.
rows(impl, column) = sprintf("< awk -F, -v i=%s -v c=%s 'NR==2 {for (k=1;k<=NF;k++) at[$k]=k} NR>2 && $1==i && $at[c]!=\"\" {print $2, $at[c]}' '%s'", impl, column, csv)
name(i) = i eq "ours" ? "MsgPass (ours)" : i eq "zmq" ? "ZeroMQ ROUTER" : i
color(i) = i eq "ours" ? 0xd62728 : 0x1f77b4
impls = system(sprintf("awk -F, 'NR>2 && !seen[$1]++ {printf \"%%s \", $1}' '%s'", csv))

set terminal pngcairo size 1500,620 font "sans,10" noenhanced
set output png
set multiplot layout 1,2 title heading
set logscale x
set xlabel "open connections"
set grid
set key bottom right opaque box

set title "Memory per connection: resident + 16 KiB kernel stack per thread"
set ylabel "KiB per connection"
set yrange [0:*]
plot for [i in impls] rows(i, "kib_per_conn") using 1:2 with linespoints lw 2 pt 7 lc rgb color(i) title name(i)." idle", \
     for [i in impls] rows(i, "kib_per_conn_after_burst") using 1:2 with linespoints lw 1 dt 2 pt 6 lc rgb color(i) title name(i)." after bursts"

set title "A healthy peer's round trip with the others open (dashed: with none open)"
set ylabel "microseconds, median"
set yrange [0:*]
plot for [i in impls] rows(i, "rtt_median_us") using 1:2 with linespoints lw 2 pt 7 lc rgb color(i) title name(i), \
     for [i in impls] rows(i, "rtt_alone_median_us") using 1:2 with linespoints lw 1 dt 2 pt 6 lc rgb color(i) title name(i)." alone"
unset multiplot
