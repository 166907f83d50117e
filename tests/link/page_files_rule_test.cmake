# Which files of a web tool folder the module carries, and the policy hashes of its inline
# elements: link/page_files.cmake run on a folder made here, beside the real serve.mjs.
#   cmake -DSOURCE=REPO -DWORK=EMPTY_FOLDER -P page_files_rule_test.cmake
set(tool ${WORK}/webtool)
file(REMOVE_RECURSE ${tool})
foreach(name index.html help.html favicon.ico js/app.js js/deep/more.mjs css/site.css img/logo.svg
             README.md package.json tool.js serve.mjs js/notes.txt js/.secret.js .git/config.html
             test/page.html node_modules/lib/index.js)
  file(WRITE ${tool}/${name} "${name}")
endforeach()
file(COPY_FILE ${SOURCE}/webtool/serve.mjs ${tool}/serve.mjs)
file(WRITE ${tool}/index.html "<script type=\"module\" src=\"js/app.js\"></script>\n<script>alert(1 < 2);</script>\n"
                              "<style>p { color: red; }</style>")

function(generate out result)
  execute_process(COMMAND ${CMAKE_COMMAND} -DWEBTOOL=${tool} -DOUT=${out} -P ${SOURCE}/link/page_files.cmake
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  set(${result} ${status} PARENT_SCOPE)
endfunction()

generate(${WORK}/page.cpp status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the generator failed on a good folder")
endif()
file(READ ${WORK}/page.cpp source)
# Each row's path and its content type up to any parameter.
string(REGEX MATCHALL "{\"/[^\"]*\", \"[^\";]*" rows "${source}")
set(expected "{\"/css/site.css\", \"text/css" "{\"/favicon.ico\", \"image/x-icon" "{\"/help.html\", \"text/html"
             "{\"/img/logo.svg\", \"image/svg+xml" "{\"/index.html\", \"text/html" "{\"/js/app.js\", \"text/javascript"
             "{\"/js/deep/more.mjs\", \"text/javascript")
if(NOT rows STREQUAL expected)
  message(FATAL_ERROR "carried:\n  ${rows}\nexpected:\n  ${expected}")
endif()
# The digests of "alert(1 < 2);" and "p { color: red; }", as a browser computes them.
foreach(want "kPageInlineScriptSources[] = \" 'sha256-9lOHxjN+0IkQhHOUhZ7NjOtEaI66ULodMOb+Ocuzkys='\""
             "kPageInlineStyleSources[] = \" 'sha256-pckGv9YvNcB5xy+Y4fbqhyo+ib850wyiuWeNbZvLi00='\"")
  string(FIND "${source}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no ${want} in the generated source")
  endif()
endforeach()

# A name a request could only give percent-encoded stops the build.
file(WRITE "${tool}/js/two words.js" "")
generate(${WORK}/bad.cpp status)
if(status EQUAL 0)
  message(FATAL_ERROR "the generator took a file name with a blank")
endif()
