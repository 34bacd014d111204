# Writes a manual page with the release in its title line: the source names
# "NeoTandro" where the footer shows the version, and the page installed reads
# "NeoTandro <version>", so that the version is set in project() alone.
#   cmake -DSOURCE=page.1 -DOUTPUT=out.1 -DVERSION=x.y -P manual-page.cmake
file(READ ${SOURCE} page)
set(title "^(\\.TH [^\n]*)\"NeoTandro\"")
if(NOT page MATCHES "${title}")
    message(FATAL_ERROR "${SOURCE}: its .TH line does not name \"NeoTandro\" for the version")
endif()
string(REGEX REPLACE "${title}" "\\1\"NeoTandro ${VERSION}\"" page "${page}")
file(WRITE ${OUTPUT} "${page}")
