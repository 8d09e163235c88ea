# cmake -DPAGE=page.html -DPROBE=probe.html -DOUTPUT=out.html -P page_with_probe.cmake:
# the page document with the probe's markup written in just before its
# closing </body>.
file(READ "${PAGE}" page)
file(READ "${PROBE}" probe)
string(FIND "${page}" "</body>" at REVERSE)
if(at LESS 0)
  message(FATAL_ERROR "${PAGE} has no </body>")
endif()
string(SUBSTRING "${page}" 0 ${at} head)
string(SUBSTRING "${page}" ${at} -1 tail)
file(WRITE "${OUTPUT}" "${head}${probe}${tail}")
