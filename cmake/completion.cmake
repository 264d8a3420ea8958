# cmake -DTEMPLATE=... -DLISTS=... -DOUTPUT=... -P completion.cmake: the bash completion file,
# the template with the word lists put in place of @DBLOADER_CLI_LISTS@.
file(READ ${TEMPLATE} text)
file(READ ${LISTS} lists)
string(STRIP "${lists}" lists)
string(REPLACE "@DBLOADER_CLI_LISTS@" "${lists}" text "${text}")
file(WRITE ${OUTPUT} "${text}")
